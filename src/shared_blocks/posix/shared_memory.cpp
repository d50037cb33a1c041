// POSIX shared memory: shm_open + ftruncate + mmap. The descriptor is kept with the view so
// that releasing closes both, as the Windows layer closes its mapping handle. The parts that
// are the same on every platform live in ../shared_memory.cpp.
//
// Every user can create names in the shared-memory folder, so whatever holds one of our names
// is looked at through its own descriptor (fstat, never the name twice) before it is mapped:
// it must be a regular shared-memory object, ours, closed to group and others, and as large as
// we need. Once that holds, only processes of this user (or root) can resize, reopen or
// re-permission it, and those could do anything to us anyway; so the check is made when a
// block is opened, not again before every write.
#include "shared_blocks/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/posix/file_descriptor.h"

namespace vorna::shared_blocks {

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

[[noreturn]] void fail(SharedMemoryError::Step step, const char* call, const std::string& name, int error) {
  auto text = system_text(error);
  throw SharedMemoryError(step, text, std::string(call) + " " + name + ": " + text);
}

void* map_read_write(int fd, std::size_t size) {
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return view == MAP_FAILED ? nullptr : view;
}

// Whatever holds a name, opened read-write when we may and read-only otherwise, which is
// enough to see whose it is. Never blocks on a FIFO and never follows a link (glibc adds
// O_NOFOLLOW by itself; we say so anyway).
struct Holder {
  base::FileDescriptor fd;
  int error = 0;  // errno of the failed open; 0 when fd is open
  bool writable = false;
  struct stat info {};
};

Holder open_holder(const std::string& name) {
  constexpr int how = O_NONBLOCK | O_NOFOLLOW;
  Holder holder;
  int fd = ::shm_open(name.c_str(), O_RDWR | how, 0);
  holder.writable = fd >= 0;
  // glibc reports a folder opened for writing as EINVAL.
  if (!holder.writable && (errno == EACCES || errno == EISDIR || errno == EINVAL)) {
    fd = ::shm_open(name.c_str(), O_RDONLY | how, 0);
  }
  if (fd < 0) {
    holder.error = errno;
    return holder;
  }
  holder.fd = base::FileDescriptor(fd);
  if (::fstat(fd, &holder.info) != 0) holder.error = errno;
  return holder;
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the name's holder can't be opened, in the words of a refusal.
std::string open_refusal(const std::string& name, int error) {
  if (error == ELOOP) return name + " is a symbolic link";
  return name + " can't be opened: " + system_text(error);
}

bool is_ours(const struct stat& info) { return info.st_uid == ::geteuid(); }

// Why an opened holder isn't a block we may use; empty when it is. A block smaller than
// `size` counts as refused only when `size_matters`: a creator grows its own block.
std::string refusal_of(const std::string& name, const Holder& holder, std::size_t size, bool size_matters) {
  const auto& info = holder.info;
  if (!is_ours(info)) {
    return name + " is owned by uid " + std::to_string(info.st_uid) + ", not by uid " + std::to_string(::geteuid());
  }
  if (!S_ISREG(info.st_mode)) {
    return name + " is " + base::kind_of_file(info.st_mode, "not a regular file") + ", not a shared-memory block";
  }
  // Group or other bits, read included: the blocks carry where the player is and who talks.
  // With an access control list the group bits are its mask, so they cover named users too.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return name + " has mode " + octal(info.st_mode) + ", open to other users";
  }
  if (!holder.writable) return name + " has mode " + octal(info.st_mode) + ", not writable";
  if (size_matters && static_cast<std::uintmax_t>(info.st_size) < size) {
    return name + " holds " + std::to_string(info.st_size) + " bytes, " + std::to_string(size) + " needed";
  }
  return {};
}

// Maps `size` bytes of the descriptor's object; the descriptor then belongs to the view.
void* map_keeping(base::FileDescriptor& fd, const std::string& name, std::size_t size) {
  void* view = map_read_write(fd.get(), size);
  if (view == nullptr) fail(SharedMemoryError::Step::map, "mmap", name, errno);
  return view;
}

}  // namespace

SharedMemory SharedMemory::create_or_open(const std::string& name, std::size_t size) {
  // A few rounds, for a process of ours that creates or removes the name between our calls.
  for (int round = 0; round < 4; ++round) {
    base::FileDescriptor created(::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, S_IRUSR | S_IWUSR));
    if (created.get() >= 0) {
      // 0600 whatever the umask, so that the next run finds it as its own to use again.
      const char* failed = ::fchmod(created.get(), S_IRUSR | S_IWUSR) != 0                      ? "fchmod"
                           : ::ftruncate(created.get(), static_cast<off_t>(size)) != 0 ? "ftruncate"
                                                                                        : nullptr;
      if (failed != nullptr) {
        const int error = errno;
        ::shm_unlink(name.c_str());
        fail(SharedMemoryError::Step::create, failed, name, error);
      }
      void* view = map_keeping(created, name, size);
      return SharedMemory(view, size, static_cast<std::uintptr_t>(created.release()));
    }
    if (errno != EEXIST) fail(SharedMemoryError::Step::create, "shm_open", name, errno);

    Holder holder = open_holder(name);
    if (holder.error == ENOENT) continue;  // gone meanwhile: create it again
    if (holder.error == ELOOP || holder.error == EACCES) throw SharedMemoryRefused(open_refusal(name, holder.error));
    if (holder.error != 0) fail(SharedMemoryError::Step::create, "shm_open", name, holder.error);
    const std::string refusal = refusal_of(name, holder, size, false);
    if (!is_ours(holder.info)) throw SharedMemoryRefused(refusal);
    if (refusal.empty()) {
      // Ours and closed to others: an earlier run's block, or one an overlay of ours created.
      // Reusing it keeps an overlay that holds it open in the picture.
      if (static_cast<std::uintmax_t>(holder.info.st_size) < size &&
          ::ftruncate(holder.fd.get(), static_cast<off_t>(size)) != 0) {
        fail(SharedMemoryError::Step::create, "ftruncate", name, errno);
      }
      void* view = map_keeping(holder.fd, name, size);
      return SharedMemory(view, size, static_cast<std::uintptr_t>(holder.fd.release()));
    }
    // Ours but not as we make it (open to others, or no block at all): whoever opened it may
    // keep it; we take the name for a fresh block. A directory can't be removed this way,
    // and then the name is no use to us.
    if (::shm_unlink(name.c_str()) != 0 && errno != ENOENT) fail(SharedMemoryError::Step::create, "shm_unlink", name, errno);
  }
  fail(SharedMemoryError::Step::create, "shm_open", name, EEXIST);
}

ExistingBlock SharedMemory::open_existing(const std::string& name, std::size_t size) {
  Holder holder = open_holder(name);
  if (holder.error == ENOENT) return {};
  if (holder.error != 0) return ExistingBlock(open_refusal(name, holder.error));
  if (auto refusal = refusal_of(name, holder, size, true); !refusal.empty()) return ExistingBlock(std::move(refusal));
  void* view = map_read_write(holder.fd.get(), size);
  if (view == nullptr) return ExistingBlock(name + " can't be mapped: " + system_text(errno));
  return ExistingBlock(SharedMemory(view, size, static_cast<std::uintptr_t>(holder.fd.release())));
}

void SharedMemory::remove(const std::string& name) noexcept { ::shm_unlink(name.c_str()); }

void SharedMemory::release() noexcept {
  if (view_ == nullptr) return;
  ::munmap(view_, size_);
  ::close(static_cast<int>(handle_));
  view_ = nullptr;
  size_ = 0;
  handle_ = 0;
}

}  // namespace vorna::shared_blocks
