#pragma once
// Folders named by environment variables (APPDATA, HOME), read so that any name the system
// allows survives: on Windows the variable is read in UTF-16, since a user folder such as
// C:\Users\José would not come through the ANSI code page whole.

#include <filesystem>
#include <optional>

namespace vorna::persist {

// The variable's value as a path, exactly as set (an empty value gives an empty path);
// nullopt when the variable isn't set.
std::optional<std::filesystem::path> environment_path(const char* name);

}  // namespace vorna::persist
