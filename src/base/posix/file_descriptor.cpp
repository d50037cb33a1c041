/*
 * Moves and closes an owned descriptor, with -1 meaning nothing is held, and names file kinds from
 * their mode bits.
 */
#include "base/posix/file_descriptor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace vorna::base {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check, moving an object onto itself would close the descriptor and then keep its
  // stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() { return std::exchange(fd_, -1); }

std::string kind_of_file(mode_t mode, std::string_view otherwise) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return std::string(otherwise);
}

}  // namespace vorna::base
