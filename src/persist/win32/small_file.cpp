#include <windows.h>

#include "persist/os_error.h"
#include "persist/small_file.h"

namespace vorna::persist {
namespace {

class HandleGuard {
 public:
  explicit HandleGuard(HANDLE handle) : handle_(handle) {}
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  ~HandleGuard() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

std::string last_error_text() {
  return os_error_text({static_cast<int>(::GetLastError()), std::system_category()});
}

bool nothing_there(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

}  // namespace

SmallFile read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // A folder can't be opened as a file at all (that would need backup semantics); said here
  // so the caller can tell it from a missing file.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (nothing_there(::GetLastError())) return {};
    return could_not_open(last_error_text());
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return not_a_regular_file("a directory");

  // Shared for writing and deleting too, so that a save on another thread can replace the
  // file while we read it.
  const HandleGuard file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    if (nothing_there(::GetLastError())) return {};  // removed since we looked
    return could_not_open(last_error_text());
  }
  // What was opened is what counts: a pipe or a device behind the name is not read.
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) return not_a_regular_file("a device or pipe");
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart < 0) return could_not_read(last_error_text());
  if (static_cast<std::uintmax_t>(size.QuadPart) > limit) return too_large(static_cast<std::uintmax_t>(size.QuadPart), limit);

  // One byte beyond the limit tells a file that grew meanwhile.
  std::string bytes(limit + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), bytes.data() + filled, static_cast<DWORD>(bytes.size() - filled), &got, nullptr)) {
      return could_not_read(last_error_text());
    }
    if (got == 0) break;
    filled += got;
  }
  if (filled > limit) return too_large(filled, limit);
  bytes.resize(filled);
  return {SmallFile::State::read, std::move(bytes), {}};
}

}  // namespace vorna::persist
