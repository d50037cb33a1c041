#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "persist/settings_folder.h"

namespace vorna::persist {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::error_code rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return last_error();
#endif
  // A file system that can't rename without replacing (some network ones): a second name,
  // which link() never puts over an existing one, then the first name dropped.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  if (::unlink(from.c_str()) != 0) {
    const std::error_code error = last_error();
    ::unlink(to.c_str());
    return error;
  }
  return {};
}

}  // namespace vorna::persist
