#include <windows.h>

#include "persist/settings_folder.h"

namespace vorna::persist {
namespace {

std::error_code error_of(DWORD error) { return {static_cast<int>(error), std::system_category()}; }

}  // namespace

std::error_code rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when `to` exists.
  if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return std::make_error_code(std::errc::file_exists);
  return error_of(error);
}

}  // namespace vorna::persist
