#pragma once
// Named shared-memory blocks, the one thing the overlay block and the Mumble Link writer need
// from the operating system. The platform folder (posix/, win32/) implements this interface;
// nothing else in the program touches the system's shared-memory calls.
//
// A SharedMemory owns one read-write view of a named block: the view is unmapped and the
// handle closed when it is destroyed. Destroying it never clears or removes the block.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace vorna::shared_blocks {

class SharedMemoryError : public std::runtime_error {
 public:
  // create: the named object couldn't be created, opened or sized;
  // map: the object exists but no view of it could be mapped.
  enum class Step { create, map };

  SharedMemoryError(Step step, std::string system_text, const std::string& what);

  Step step() const noexcept { return step_; }
  // The operating system's own text for the failure (strerror on POSIX, FormatMessage on Windows).
  const std::string& system_text() const noexcept { return system_text_; }

 private:
  Step step_;
  std::string system_text_;
};

class SharedMemory {
 public:
  // Creates the block for this user only (POSIX: mode 0600; Windows: the session-local
  // namespace with the default security), or opens it when it exists already, and maps `size`
  // bytes read-write. A larger existing block is never shrunk, since other processes may have
  // mapped more of it. A smaller one is grown on POSIX; Windows can't resize a block, so there
  // mapping it fails (Step::map). Throws SharedMemoryError.
  static SharedMemory create_or_open(const std::string& name, std::size_t size);

  // Opens a block that someone else created and maps `size` bytes read-write; never creates.
  // Empty when no such block exists, it can't be opened, it is smaller than `size` (touching
  // past its end would crash us) or it can't be mapped. Windows tells a block's size only in
  // whole pages, so there a block counts as smaller when its last page ends before `size`.
  static std::optional<SharedMemory> open_existing(const std::string& name, std::size_t size);

  // Takes the name away so no later opener finds the block; views that exist stay valid.
  // Windows discards a block with its last handle, so there this does nothing.
  static void remove(const std::string& name) noexcept;

  SharedMemory(SharedMemory&& other) noexcept;
  SharedMemory& operator=(SharedMemory&& other) noexcept;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  ~SharedMemory();

  std::byte* data() const noexcept { return static_cast<std::byte*>(view_); }
  std::size_t size() const noexcept { return size_; }

 private:
  SharedMemory(void* view, std::size_t size, std::uintptr_t handle) noexcept;
  void release() noexcept;  // platform-specific: unmap the view, close the handle

  void* view_ = nullptr;
  std::size_t size_ = 0;
  std::uintptr_t handle_ = 0;  // the platform's handle (POSIX: the descriptor), valid while view_ is
};

}  // namespace vorna::shared_blocks
