#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/posix/file_descriptor.h"
#include "persist/small_file.h"

namespace vorna::persist {
namespace {

std::string refusal_of(const struct stat& info, std::size_t limit) {
  if (!S_ISREG(info.st_mode)) return not_a_regular_file(base::kind_of_file(info.st_mode, "something else"));
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return too_large(static_cast<std::uintmax_t>(info.st_size), limit);
  return {};
}

}  // namespace

SmallFile read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // Looked at before it is opened: a FIFO would wait for a writer, and opening a device can
  // do things of its own.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  if (auto refusal = refusal_of(info, limit); !refusal.empty()) return {std::nullopt, std::move(refusal)};

  const base::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) return {};
  // The path may have changed between the two looks; what counts is what was opened.
  if (::fstat(file.get(), &info) != 0) return {};
  if (auto refusal = refusal_of(info, limit); !refusal.empty()) return {std::nullopt, std::move(refusal)};

  // One byte beyond the limit tells a file that grew meanwhile.
  std::string bytes(limit + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) return {std::nullopt, too_large(filled, limit)};
  bytes.resize(filled);
  return {std::move(bytes), {}};
}

}  // namespace vorna::persist
