#pragma once
// Named shared-memory blocks, the one thing the overlay block and the Mumble Link writer need
// from the operating system. The platform folder (posix/, win32/) implements this interface;
// nothing else in the program touches the system's shared-memory calls.
//
// A SharedMemory owns one read-write view of a named block: the view is unmapped and the
// handle closed when it is destroyed. Destroying it never clears or removes the block.
//
// POSIX names live in one folder every local user can write to, so a name may be held by
// something another user prepared: a block of theirs (which they could read, or shrink under
// our view so that our next write dies of SIGBUS), a block open to everyone, a FIFO, a link.
// A block is used only when it is a shared-memory object of this user, closed to group and
// others, and large enough; anything else is refused and left as it is. Windows keeps the
// names of a logon session to that session, so there nothing is ever refused.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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

// A name held by something this program must not use as its block (see the top of this file).
// what() says what holds the name and why it was left alone, e.g. "/VornaVoiceOverlay.1000 is
// owned by uid 65534, not by uid 1000".
class SharedMemoryRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ExistingBlock;

class SharedMemory {
 public:
  // Creates the block for this user only (POSIX: exclusively, mode 0600; Windows: the
  // session-local namespace with the default security), or opens it when it exists already,
  // and maps `size` bytes read-write. A larger existing block is never shrunk, since other
  // processes may have mapped more of it. A smaller one is grown on POSIX; Windows can't
  // resize a block, so there mapping it fails (Step::map).
  // POSIX: a block of this user that is open to group or others, or something of this user
  // that is no block (a FIFO, say), is removed and created afresh: whoever else may have opened
  // it keeps the old object, never ours. Throws SharedMemoryRefused when the name is held by
  // another user's object or a link, SharedMemoryError when the system fails us.
  static SharedMemory create_or_open(const std::string& name, std::size_t size);

  // Opens a block that someone else created and maps `size` bytes read-write; never creates.
  // Nothing mapped when no such block exists, or when the one there is refused (POSIX's
  // checks, then: smaller than `size`, since touching past its end would crash us) or can't be
  // mapped. Windows tells a block's size only in whole pages, so there a block counts as
  // smaller when its last page ends before `size`.
  static ExistingBlock open_existing(const std::string& name, std::size_t size);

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

// What open_existing found under a name.
class ExistingBlock {
 public:
  ExistingBlock() = default;  // nothing there
  explicit ExistingBlock(SharedMemory view) : view(std::move(view)) {}
  explicit ExistingBlock(std::string refusal) : refusal(std::move(refusal)) {}

  // The mapped block; empty when there was none or it was left alone.
  std::optional<SharedMemory> view;
  // Why a block that is there was left alone (POSIX: whose it is, its mode, its kind, its
  // size; a failed mapping: the system's text); empty when it was mapped or there was none.
  std::string refusal;
};

}  // namespace vorna::shared_blocks
