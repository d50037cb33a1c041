#pragma once
// What start-up does to the settings folder besides reading: moving a file out of the way of
// the next save without ever replacing another one, and removing a temporary file an
// interrupted save left behind. One implementation per platform (posix/, win32/).

#include <chrono>
#include <filesystem>
#include <system_error>

namespace vorna::persist {

// Renames `from` (a link is moved as the link) to `to`, unless something is at `to` already:
// then nothing happens and the error compares equal to std::errc::file_exists.
std::error_code rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes `path` if it is a regular file (a link is never followed, nor removed) last written
// more than `age` ago. `error` is set only when such a file could not be removed; a file that
// went away meanwhile is no error.
struct Removal {
  bool removed = false;
  std::error_code error;
};
Removal remove_if_older(const std::filesystem::path& path, std::chrono::seconds age);

}  // namespace vorna::persist
