#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/posix/file_descriptor.h"
#include "persist/os_error.h"
#include "persist/small_file.h"

namespace vorna::persist {
namespace {

std::string last_error_text() { return os_error_text({errno, std::system_category()}); }

std::optional<SmallFile> refusal_of(const struct stat& info, std::size_t limit) {
  if (!S_ISREG(info.st_mode)) return not_a_regular_file(base::kind_of_file(info.st_mode, "something else"));
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return too_large(static_cast<std::uintmax_t>(info.st_size), limit);
  return std::nullopt;
}

}  // namespace

SmallFile read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // Looked at before it is opened: a FIFO would wait for a writer, and opening a device can
  // do things of its own.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // A link that leads nowhere counts as nothing, as it always has: a save replaces the link.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return could_not_open(last_error_text());
  }
  if (auto refusal = refusal_of(info, limit)) return std::move(*refusal);

  const base::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return {};  // removed since we looked
    return could_not_open(last_error_text());
  }
  // The path may have changed between the two looks; what counts is what was opened.
  if (::fstat(file.get(), &info) != 0) return could_not_read(last_error_text());
  if (auto refusal = refusal_of(info, limit)) return std::move(*refusal);

  // One byte beyond the limit tells a file that grew meanwhile.
  std::string bytes(limit + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return could_not_read(last_error_text());
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) return too_large(filled, limit);
  bytes.resize(filled);
  return {SmallFile::State::read, std::move(bytes), {}};
}

}  // namespace vorna::persist
