// links: vorna_shared_blocks
// Any byte string as a player name or cell: the UTF-8 decoder must stay inside its input, and
// the wide text must respect the limit, hold only valid code points and never a lone surrogate.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shared_blocks/link_text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t limit = data[0];  // the first byte picks the room, the rest is the text
  const std::string_view utf8(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto utf32 = vorna::shared_blocks::to_link_text<char32_t>(utf8, limit);
  check(utf32.size() <= limit);
  for (char32_t c : utf32) check(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));

  // UTF-16 carries the same characters, and stops earlier only when the next one doesn't fit.
  const auto utf16 = vorna::shared_blocks::to_link_text<char16_t>(utf8, limit);
  check(utf16.size() <= limit);
  std::u32string decoded;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t unit = utf16[i];
    check(unit < 0xDC00 || unit > 0xDFFF);  // a low surrogate only ever follows a high one
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      check(i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF);
      decoded.push_back(0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(utf16[i + 1]) - 0xDC00));
      ++i;
    } else {
      decoded.push_back(unit);
    }
  }
  check(decoded.size() <= utf32.size() && std::equal(decoded.begin(), decoded.end(), utf32.begin()));
  if (decoded.size() < utf32.size()) check(utf16.size() + (utf32[decoded.size()] >= 0x10000 ? 2 : 1) > limit);
  return 0;
}
