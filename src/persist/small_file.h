#pragma once
// Reading a small file of settings without trusting what sits at its path. Only a regular
// file (a link to one is followed) of at most `limit` bytes is read; a FIFO, a device or a
// folder is never opened for reading, so nothing there can hold the read up or feed it
// without end. One implementation per platform (posix/, win32/).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::persist {

struct SmallFile {
  std::optional<std::string> bytes;  // the contents, when they were read
  // Why a file that is there was left unread, e.g. "a FIFO, not a regular file" or
  // "1048576 bytes, more than 65536"; empty when it was read, and when there is nothing to
  // read (no file, or one we may not open).
  std::string refusal;
};

SmallFile read_small_file(const std::filesystem::path& path, std::size_t limit);

// The words of a refusal, the same on every platform: for something that is no file (`kind`
// says what it is, "a directory" say), and for a file of `size` bytes.
inline std::string not_a_regular_file(std::string_view kind) { return std::string(kind) + ", not a regular file"; }
inline std::string too_large(std::uintmax_t size, std::size_t limit) {
  return std::to_string(size) + " bytes, more than " + std::to_string(limit);
}

}  // namespace vorna::persist
