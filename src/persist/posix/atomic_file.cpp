#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "persist/atomic_file.h"
#include "persist/temporary_name.h"

namespace vorna::persist {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::error_code replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = temporary_name(target);
    // Only the player may read it: players.json says whom they muted. The mode is set at
    // creation, so the file is never readable by others even for a moment; the umask can
    // only take more away.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return last_error();
  }
  if (fd < 0) return std::make_error_code(std::errc::file_exists);

  std::error_code error = write_all(fd, bytes);
  // The data must be on disk before the rename makes it the file, or a crash could leave
  // an empty voice.json behind.
  if (!error && ::fsync(fd) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }

  // Best effort: make the rename itself durable too.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::string system_error_text(const std::error_code& error) { return error.message(); }

}  // namespace vorna::persist
