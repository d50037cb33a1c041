/*
 * Windows side of two folder operations: a rename that refuses to overwrite, and the removal of a
 * plain file past a given age. Both report failure through error codes, and removal treats a file
 * that has already gone as no error.
 */
#include <windows.h>

#include <cstdint>

#include "persist/settings_folder.h"

namespace vorna::persist {
namespace {

std::error_code error_of(DWORD error) { return {static_cast<int>(error), std::system_category()}; }

bool nothing_there(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

std::uint64_t ticks_of(FILETIME time) {  // 100 ns units
  // The two 32-bit halves are joined by hand into one number that can be compared and subtracted.
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

std::error_code rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
  const DWORD error = ::GetLastError();
  // Both Windows codes become the one portable file_exists, so a caller can tell a taken name from
  // other failures with a single comparison.
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return std::make_error_code(std::errc::file_exists);
  return error_of(error);
}

Removal remove_if_older(const std::filesystem::path& path, std::chrono::seconds age) {
  // The attributes of the name itself: a link (a reparse point) is reported as one, not
  // followed.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = ::GetLastError();
    return {false, nothing_there(error) ? std::error_code() : error_of(error)};
  }
  if ((data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) return {};
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const std::uint64_t written = ticks_of(data.ftLastWriteTime);
  const std::uint64_t current = ticks_of(now);
  // The first test keeps the unsigned subtraction from wrapping when the file's time lies in the
  // future. An age of 60 s is 600,000,000 ticks, and a file exactly that old stays.
  if (current <= written || current - written <= static_cast<std::uint64_t>(age.count()) * 10'000'000u) return {};
  if (!::DeleteFileW(path.c_str())) {
    const DWORD error = ::GetLastError();
    return {false, nothing_there(error) ? std::error_code() : error_of(error)};
  }
  return {true, {}};
}

}  // namespace vorna::persist
