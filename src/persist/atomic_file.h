#pragma once
// Replacing a file's contents so that readers, and the file after a crash, see either the
// old contents or the new ones. The bytes go to a fresh temporary file in the same folder,
// are flushed to disk, and the temporary file is renamed over the target. On failure the
// temporary file is removed and the target is left as it was.
//
// The only platform-specific piece of the preferences; one implementation per platform.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace vorna::persist {

std::error_code replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace vorna::persist
