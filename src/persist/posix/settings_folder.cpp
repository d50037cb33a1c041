#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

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

Removal remove_if_older(const std::filesystem::path& path, std::chrono::seconds age) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {false, errno == ENOENT ? std::error_code() : last_error()};
  if (!S_ISREG(info.st_mode)) return {};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - info.st_mtim.tv_sec <= age.count()) return {};
  // unlink() takes the name away whatever it has become since we looked; it never follows a
  // link, so no file elsewhere is touched.
  if (::unlink(path.c_str()) != 0) return {false, errno == ENOENT ? std::error_code() : last_error()};
  return {true, {}};
}

}  // namespace vorna::persist
