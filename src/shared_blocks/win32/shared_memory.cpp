// Windows shared memory: page-file-backed named file mappings. The mapping handle is kept with
// the view so that releasing unmaps and closes both; Windows discards the block when the last
// handle to it goes. The parts that are the same on every platform live in ../shared_memory.cpp.
#include "shared_blocks/shared_memory.h"

#include <windows.h>

#include <string>

#include "win32_text/wide_text.h"

namespace vorna::shared_blocks {

namespace {

std::string system_text(DWORD error) {
  std::string text = win32_text::system_message(error);
  return text.empty() ? "unknown error " + std::to_string(error) : text;
}

[[noreturn]] void fail(SharedMemoryError::Step step, const char* call, const std::string& name, DWORD error) {
  auto text = system_text(error);
  throw SharedMemoryError(step, text, std::string(call) + " " + name + ": " + text);
}

// True when the view starts `size` bytes of committed memory. VirtualQuery sees whole pages,
// which is as fine as Windows itself places a block: the last page of a block is always there
// in full.
bool view_covers(const void* view, std::size_t size) {
  MEMORY_BASIC_INFORMATION region{};
  if (::VirtualQuery(view, &region, sizeof region) != sizeof region) return false;
  return region.State == MEM_COMMIT && region.RegionSize >= size;
}

constexpr DWORD read_write = FILE_MAP_READ | FILE_MAP_WRITE;

}  // namespace

SharedMemory SharedMemory::create_or_open(const std::string& name, std::size_t size) {
  // No security attributes: the session-local namespace and the default security of the
  // user's token keep the block to this user.
  const auto size64 = static_cast<std::uint64_t>(size);
  HANDLE mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size64 >> 32),
                                        static_cast<DWORD>(size64), name.c_str());
  if (mapping == nullptr) fail(SharedMemoryError::Step::create, "CreateFileMapping", name, ::GetLastError());

  // A block someone else created smaller can't be grown: Windows refuses a view that reaches
  // past its end (Wine past its last page, which is as far as the memory goes).
  void* view = ::MapViewOfFile(mapping, read_write, 0, 0, size);
  if (view == nullptr) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(mapping);
    fail(SharedMemoryError::Step::map, "MapViewOfFile", name, error);
  }
  return SharedMemory(view, size, reinterpret_cast<std::uintptr_t>(mapping));
}

ExistingBlock SharedMemory::open_existing(const std::string& name, std::size_t size) {
  // Nothing here is refused: the session's own namespace holds no other user's blocks (see
  // shared_memory.h), and a block that is too small or can't be mapped is simply not there.
  HANDLE mapping = ::OpenFileMappingA(read_write, FALSE, name.c_str());
  if (mapping == nullptr) return {};

  // The whole block, so that VirtualQuery tells how far it reaches; a block smaller than
  // `size` is left alone, since writing past its end would crash us.
  void* view = ::MapViewOfFile(mapping, read_write, 0, 0, 0);
  if (view != nullptr && !view_covers(view, size)) {
    ::UnmapViewOfFile(view);
    view = nullptr;
  }
  if (view == nullptr) {
    ::CloseHandle(mapping);
    return {};
  }
  return ExistingBlock(SharedMemory(view, size, reinterpret_cast<std::uintptr_t>(mapping)));
}

void SharedMemory::remove(const std::string&) noexcept {}

void SharedMemory::release() noexcept {
  if (view_ == nullptr) return;
  ::UnmapViewOfFile(view_);
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  view_ = nullptr;
  size_ = 0;
  handle_ = 0;
}

}  // namespace vorna::shared_blocks
