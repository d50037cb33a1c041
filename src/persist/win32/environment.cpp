#include <windows.h>

#include <string>

#include "persist/environment.h"

namespace vorna::persist {

std::optional<std::filesystem::path> environment_path(const char* name) {
  const std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // ASCII names only
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // 0 is both "not set" and "set to nothing"; only the error code tells them apart.
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::filesystem::path();
    }
    if (length < value.size()) {
      value.resize(length);
      return std::filesystem::path(value);
    }
    value.resize(length);  // too small: length is the size needed, terminator included
  }
}

}  // namespace vorna::persist
