/*
 * Writes the new contents to a randomly named file beside the target, then moves it over the
 * target. Each step runs only while no error has been recorded, and the first error is the one
 * returned. The handle is closed on either path before the temporary file is moved or deleted.
 */
#include <windows.h>

#include <cstdio>
#include <random>

#include "persist/atomic_file.h"

namespace vorna::persist {
namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// Two saves may run at once; each gets its own temporary file and the last rename wins.
std::filesystem::path temporary_name(const std::filesystem::path& target) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random()));
  std::filesystem::path temp = target;
  // Appended to the full path, so the file lands in the target's folder and the final move stays
  // on one volume.
  temp += suffix;
  return temp;
}

std::error_code write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so large contents go in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three calls.
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

std::error_code replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 8 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = temporary_name(target);
    file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CREATE_NEW refuses a name already taken; only that failure is worth another random name.
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return last_error();
  }
  if (file == INVALID_HANDLE_VALUE) return std::make_error_code(std::errc::file_exists);

  std::error_code error = write_all(file, bytes);
  // The data must be on disk before the move makes it the file.
  if (!error && !::FlushFileBuffers(file)) error = last_error();
  // The file was opened without sharing, so it must be closed before it can be moved.
  if (!::CloseHandle(file) && !error) error = last_error();
  if (!error && !::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = last_error();
  }
  // The error is already stored, so DeleteFileW can't overwrite it.
  if (error) ::DeleteFileW(temp.c_str());
  return error;
}

}  // namespace vorna::persist
