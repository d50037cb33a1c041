#pragma once
// POSIX only: a file descriptor owned by one scope (closed when it ends, unless handed on),
// and the words for what a path holds when it is not a regular file. The preferences reader
// and the shared-memory blocks use both, each on its own thread.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace vorna::base {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();

  int get() const { return fd_; }
  // Hands the descriptor on; this one then closes nothing.
  int release();

 private:
  int fd_;
};

// "a directory", "a FIFO", "a socket", "a character device" or "a block device"; for any other
// kind, `otherwise`, which each caller words for its own refusal.
std::string kind_of_file(mode_t mode, std::string_view otherwise);

}  // namespace vorna::base
