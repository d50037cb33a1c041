/*
 * Converts UTF-8 to UTF-16 or UTF-32 one character at a time. decode_one reports a code point and
 * how many bytes it used, and to_link_text drops those bytes and appends the code units until the
 * input or the room runs out. Since at least one byte is used per step, the loop ends on malformed
 * input too.
 */
#include "shared_blocks/link_text.h"

#include <cstdint>

namespace vorna::shared_blocks {

namespace {

constexpr char32_t replacement_character = U'\uFFFD';

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed, at least 1
};

// Decodes one character at the start of `in` (not empty), following the well-formed byte
// sequences of the Unicode standard (no overlongs, no surrogates, nothing above U+10FFFF).
Decoded decode_one(std::string_view in) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  std::size_t length = 0;
  char32_t code_point = 0;
  // Only the second byte's range depends on the lead byte; later ones are held to 80..BF.
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) second_low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) second_high = 0x9F;  // surrogates U+D800 ... U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) second_low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) second_high = 0x8F;  // above U+10FFFF
  } else {
    return {replacement_character, 1};
  }

  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t low = i == 1 ? second_low : 0x80;
    const std::uint8_t high = i == 1 ? second_high : 0xBF;
    // Consumes just the i bytes accepted so far, leaving the offending one to be decoded next: E2
    // 82 41 gives U+FFFD for two bytes, then "A".
    if (i >= in.size() || byte(i) < low || byte(i) > high) return {replacement_character, i};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  return {code_point, length};
}

}  // namespace

template <class Unit>
std::basic_string<Unit> to_link_text(std::string_view utf8, std::size_t max_units) {
  static_assert(sizeof(Unit) == 2 || sizeof(Unit) == 4);
  std::basic_string<Unit> out;
  while (!utf8.empty()) {
    const auto [code_point, length] = decode_one(utf8);
    utf8.remove_prefix(length);
    if constexpr (sizeof(Unit) == 2) {
      if (code_point >= 0x10000) {
        // Stops rather than skipping ahead, so the result is an unbroken beginning of the text.
        if (out.size() + 2 > max_units) break;
        // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200,
        // give DE00.
        const char32_t offset = code_point - 0x10000;
        out.push_back(static_cast<Unit>(0xD800 + (offset >> 10)));
        out.push_back(static_cast<Unit>(0xDC00 + (offset & 0x3FF)));
        continue;
      }
    }
    if (out.size() + 1 > max_units) break;
    out.push_back(static_cast<Unit>(code_point));
  }
  return out;
}

// The template's body is visible only in this source file, so both forms are instantiated here for
// other files to link against.
template std::u16string to_link_text<char16_t>(std::string_view, std::size_t);
template std::u32string to_link_text<char32_t>(std::string_view, std::size_t);

}  // namespace vorna::shared_blocks
