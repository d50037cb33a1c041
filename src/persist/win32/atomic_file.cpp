#include <windows.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "persist/atomic_file.h"
#include "persist/temporary_name.h"
#include "win32_text/wide_text.h"

namespace vorna::persist {
namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

std::error_code write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return last_error();
    bytes.remove_prefix(written);
  }
  return {};
}

// Windows won't replace a file while anyone has it open, even for a moment: our own load of
// voice.json on another thread, a virus scanner, the search indexer. Such holders let go
// quickly, so the move is tried again for about half a second before it counts as failed.
bool replace_may_succeed_later(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

bool move_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto pause = std::chrono::milliseconds(2);
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    if (attempt == 8 || !replace_may_succeed_later(::GetLastError())) return false;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

}  // namespace

std::error_code replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path temp;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 8 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temp = temporary_name(target);
    file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return last_error();
  }
  if (file == INVALID_HANDLE_VALUE) return std::make_error_code(std::errc::file_exists);

  std::error_code error = write_all(file, bytes);
  // The data must be on disk before the move makes it the file.
  if (!error && !::FlushFileBuffers(file)) error = last_error();
  if (!::CloseHandle(file) && !error) error = last_error();
  if (!error && !move_over(temp, target)) error = last_error();
  if (error) ::DeleteFileW(temp.c_str());
  return error;
}

std::string system_error_text(const std::error_code& error) {
  if (error.category() != std::system_category()) return error.message();
  // libstdc++ has its own short texts for Windows codes; the launcher shows the system's, in
  // UTF-8 whatever the user's code page.
  const std::string text = win32_text::system_message(static_cast<unsigned long>(error.value()));
  return text.empty() ? error.message() : text;
}

}  // namespace vorna::persist
