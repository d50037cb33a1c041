#pragma once
// Reading a small file of settings without trusting what sits at its path. Only a regular
// file (a link to one is followed) of at most `limit` bytes is read; a FIFO, a device or a
// folder is never opened for reading, so nothing there can hold the read up or feed it
// without end. One implementation per platform (posix/, win32/).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorna::persist {

struct SmallFile {
  enum class State {
    read,                // bytes holds the contents
    absent,              // nothing at the path
    not_a_regular_file,  // a FIFO, a folder, a device: never opened
    too_large,           // a regular file of more than the limit
    unreadable,          // a regular file (or so it seemed) we may not open or could not read
  };
  State state = State::absent;
  std::string bytes;
  // Why a file that is there was left unread, e.g. "a FIFO, not a regular file", "1048576
  // bytes, more than 65536" or "could not open it: Permission denied (os error 13)"; empty
  // when it was read and when there is nothing.
  std::string refusal;
};

SmallFile read_small_file(const std::filesystem::path& path, std::size_t limit);

// The words of a refusal, the same on every platform: for something that is no file (`kind`
// says what it is, "a directory" say), for a file of `size` bytes, and for one the system
// would not let us open or read (`system` is its error in the words of logging::texts::os_error).
inline SmallFile not_a_regular_file(std::string_view kind) {
  return {SmallFile::State::not_a_regular_file, {}, std::string(kind) + ", not a regular file"};
}
inline SmallFile too_large(std::uintmax_t size, std::size_t limit) {
  return {SmallFile::State::too_large, {}, std::to_string(size) + " bytes, more than " + std::to_string(limit)};
}
inline SmallFile could_not_open(std::string_view system) {
  return {SmallFile::State::unreadable, {}, "could not open it: " + std::string(system)};
}
inline SmallFile could_not_read(std::string_view system) {
  return {SmallFile::State::unreadable, {}, "could not read it: " + std::string(system)};
}

}  // namespace vorna::persist
