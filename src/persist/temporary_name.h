#pragma once
// The name of the temporary file a new voice.json is written to before it replaces the old one:
// beside the target, so the rename never crosses file systems, with a random suffix, since two
// saves may run at once and each needs a file of its own (the last rename wins).

#include <filesystem>

namespace vorna::persist {

// target + ".<16 hex digits>.tmp"
std::filesystem::path temporary_name(const std::filesystem::path& target);

}  // namespace vorna::persist
