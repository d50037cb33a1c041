// The platform-neutral half of SharedMemory: ownership moves and the error type. The platform
// folder supplies create_or_open, open_existing, remove and release.
#include "shared_blocks/shared_memory.h"

#include <utility>

namespace vorna::shared_blocks {

SharedMemoryError::SharedMemoryError(Step step, std::string system_text, const std::string& what)
    : std::runtime_error(what), step_(step), system_text_(std::move(system_text)) {}

SharedMemory::SharedMemory(void* view, std::size_t size, std::uintptr_t handle) noexcept
    : view_(view), size_(size), handle_(handle) {}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : view_(std::exchange(other.view_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      handle_(std::exchange(other.handle_, 0)) {}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
  if (this != &other) {
    release();
    view_ = std::exchange(other.view_, nullptr);
    size_ = std::exchange(other.size_, 0);
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

SharedMemory::~SharedMemory() { release(); }

}  // namespace vorna::shared_blocks
