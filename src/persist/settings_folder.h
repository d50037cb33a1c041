#pragma once
// What start-up does to the settings folder besides reading: moving a file out of the way of
// the next save without ever replacing another one. One implementation per platform (posix/,
// win32/).

#include <filesystem>
#include <system_error>

namespace vorna::persist {

// Renames `from` (a link is moved as the link) to `to`, unless something is at `to` already:
// then nothing happens and the error compares equal to std::errc::file_exists.
std::error_code rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vorna::persist
