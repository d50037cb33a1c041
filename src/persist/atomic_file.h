#pragma once
// Replacing a file's contents so that readers, and the file after a crash, see either the
// old contents or the new ones. The bytes go to a fresh temporary file in the same folder,
// are flushed to disk, and the temporary file is renamed over the target. On failure the
// temporary file is removed and the target is left as it was. On POSIX the new file is
// readable and writable by its owner only (0600); on Windows it takes the folder's
// permissions, which in the user's profile are the user's own.
//
// One implementation per platform (posix/atomic_file.cpp, win32/atomic_file.cpp).

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vorna::persist {

// The system's error (errno on POSIX, GetLastError on Windows), or {} on success.
std::error_code replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The system's own words for such an error, in UTF-8: strerror's on POSIX, FormatMessage's on
// Windows.
std::string system_error_text(const std::error_code& error);

}  // namespace vorna::persist
