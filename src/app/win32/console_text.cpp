/*
 * Keeps text in UTF-8 inside the program and converts at the Windows boundary: arguments come from
 * the UTF-16 command line, and output becomes UTF-16 only when the stream is a real console.
 */
#include "app/console_text.h"

#include <windows.h>
#include <shellapi.h>

#include <io.h>

#include <algorithm>
#include <string_view>

#include "app/win32/command_line.h"
#include "win32_text/wide_text.h"

namespace vorna::app {

namespace {

bool is_high_surrogate(wchar_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

}  // namespace

Utf8Console::Utf8Console() : previous_output_code_page_(::GetConsoleOutputCP()) {
  // 0: no console at all (started detached, or output going to pipes only).
  if (previous_output_code_page_ != 0) ::SetConsoleOutputCP(CP_UTF8);
}

Utf8Console::~Utf8Console() {
  // The code page belongs to the console, which may outlive this process, so the earlier one is
  // put back.
  if (previous_output_code_page_ != 0) ::SetConsoleOutputCP(previous_output_code_page_);
}

std::optional<std::vector<std::string>> split_command_line(const wchar_t* command_line) {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(command_line, &count);
  if (arguments == nullptr) return std::nullopt;
  std::vector<std::string> utf8;
  utf8.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) utf8.push_back(win32_text::to_utf8(arguments[i]));
  ::LocalFree(arguments);
  return utf8;
}

// Windows has no SIGPIPE; a write to a closed pipe just fails.
void ignore_broken_pipes() {}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  if (auto arguments = split_command_line(::GetCommandLineW())) return std::move(*arguments);
  return {argv, argv + argc};
}

void print_text(std::FILE* stream, std::string_view utf8) {
  // WriteConsoleW bypasses the stdio buffer, so text already buffered must go out first to keep
  // the order.
  std::fflush(stream);
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) {
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
    return;
  }
  // In pieces a console takes in one call, never splitting a surrogate pair.
  const std::wstring wide = win32_text::to_utf16(utf8);
  std::wstring_view rest(wide);
  while (!rest.empty()) {
    std::size_t piece = std::min<std::size_t>(rest.size(), 8192);
    // With 10000 units left and a high surrogate at index 8191, the piece shrinks to 8191 units
    // and the pair opens the next one.
    if (piece < rest.size() && is_high_surrogate(rest[piece - 1])) --piece;
    DWORD written = 0;
    if (!::WriteConsoleW(handle, rest.data(), static_cast<DWORD>(piece), &written, nullptr) || written == 0) return;
    rest.remove_prefix(written);
  }
}

}  // namespace vorna::app
