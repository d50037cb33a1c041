#pragma once
// Windows speaks UTF-16; the rest of the program speaks UTF-8. These convert between the two
// and give the system's own text for an error code, so that no layer falls back on the
// user's ANSI code page, whose bytes a Spanish or Polish Windows fills with non-UTF-8.

#include <string>
#include <string_view>

namespace vorna::win32_text {

// A lone surrogate (Windows allows them in names) becomes U+FFFD.
std::string to_utf8(std::wstring_view text);
// Invalid UTF-8 becomes U+FFFD.
std::wstring to_utf16(std::string_view text);

// FormatMessage's text for a system error code or HRESULT, in UTF-8 and without the line break
// it ends with; empty when the system has no text for it.
std::string system_message(unsigned long code);

}  // namespace vorna::win32_text
