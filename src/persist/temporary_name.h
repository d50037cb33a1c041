#pragma once
// The name of the temporary file a new voice.json is written to before it replaces the old one:
// beside the target, so the rename never crosses file systems, with a random suffix, since two
// saves may run at once and each needs a file of its own (the last rename wins). A save cut
// short leaves such a file behind; start-up recognises ours by the exact pattern.

#include <filesystem>

namespace vorna::persist {

// target + ".<16 hex digits>.tmp"
std::filesystem::path temporary_name(const std::filesystem::path& target);

// Whether `name` (a file name, no folder) is exactly one temporary_name makes for a target
// named `target_name`: target_name, ".", 16 lowercase hex digits, ".tmp".
bool is_temporary_name(const std::filesystem::path& name, const std::filesystem::path& target_name);

}  // namespace vorna::persist
