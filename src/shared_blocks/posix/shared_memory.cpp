// POSIX shared memory: shm_open + ftruncate + mmap. The descriptor is kept with the view so
// that releasing closes both, as the Windows layer closes its mapping handle. The parts that
// are the same on every platform live in ../shared_memory.cpp.
#include "shared_blocks/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace vorna::shared_blocks {

namespace {

std::string system_text(int error) { return std::system_category().message(error); }

[[noreturn]] void fail(SharedMemoryError::Step step, const char* call, const std::string& name, int error) {
  auto text = system_text(error);
  throw SharedMemoryError(step, text, std::string(call) + " " + name + ": " + text);
}

// Closes the descriptor unless ownership passes to a SharedMemory.
class DescriptorGuard {
 public:
  explicit DescriptorGuard(int fd) : fd_(fd) {}
  DescriptorGuard(const DescriptorGuard&) = delete;
  DescriptorGuard& operator=(const DescriptorGuard&) = delete;
  ~DescriptorGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void* map_read_write(int fd, std::size_t size) {
  void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return view == MAP_FAILED ? nullptr : view;
}

}  // namespace

SharedMemory SharedMemory::create_or_open(const std::string& name, std::size_t size) {
  DescriptorGuard fd(::shm_open(name.c_str(), O_RDWR | O_CREAT, S_IRUSR | S_IWUSR));
  if (fd.get() < 0) fail(SharedMemoryError::Step::create, "shm_open", name, errno);

  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) fail(SharedMemoryError::Step::create, "fstat", name, errno);
  if (static_cast<std::size_t>(info.st_size) < size && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    fail(SharedMemoryError::Step::create, "ftruncate", name, errno);
  }

  void* view = map_read_write(fd.get(), size);
  if (view == nullptr) fail(SharedMemoryError::Step::map, "mmap", name, errno);
  return SharedMemory(view, size, static_cast<std::uintptr_t>(fd.release()));
}

std::optional<SharedMemory> SharedMemory::open_existing(const std::string& name, std::size_t size) {
  DescriptorGuard fd(::shm_open(name.c_str(), O_RDWR, S_IRUSR | S_IWUSR));
  if (fd.get() < 0) return std::nullopt;

  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || static_cast<std::size_t>(info.st_size) < size) return std::nullopt;

  void* view = map_read_write(fd.get(), size);
  if (view == nullptr) return std::nullopt;
  return SharedMemory(view, size, static_cast<std::uintptr_t>(fd.release()));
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
