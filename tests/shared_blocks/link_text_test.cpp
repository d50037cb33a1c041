/*
 * Checks the conversion of UTF-8 to UTF-16 and UTF-32 through one table, where a row gives the
 * input, a limit and the text expected in either width. A second test writes into a fixed array,
 * where the last unit is kept for the terminator and the units behind a shorter text must be zero.
 */
#include "shared_blocks/link_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vorna::shared_blocks {
namespace {

struct TextCase {
  const char* what;
  std::string utf8;
  // Counts code units of the output, not bytes or characters. After 254 letters U+1F600 would need
  // units 255 and 256 in UTF-16 and is dropped at a limit of 255, but in UTF-32 it takes one unit
  // and fits.
  std::size_t max_units;
  std::u16string utf16;
  std::u32string utf32;
};

std::string as(std::size_t n) { return std::string(n, 'a'); }
std::u16string as16(std::size_t n) { return std::u16string(n, u'a'); }
std::u32string as32(std::size_t n) { return std::u32string(n, U'a'); }

const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair in UTF-16

TEST(LinkText, ConvertsAndCutsForBothCodeUnitWidths) {
  const std::vector<TextCase> cases = {
      {"ascii", "Wyndhaven Realm", 255, u"Wyndhaven Realm", U"Wyndhaven Realm"},
      {"two- and three-byte characters", "Zo\xC3\xAB \xE2\x82\xAC", 255, u"Zo\u00EB \u20AC", U"Zo\u00EB \u20AC"},
      {"astral character", grin, 255, u"\U0001F600", U"\U0001F600"},
      {"cut at the limit", as(300), 255, as16(255), as32(255)},
      {"a pair that doesn't fit is left out whole", as(254) + grin, 255, as16(254), as32(254) + U"\U0001F600"},
      {"a pair that just fits", as(253) + grin, 255, as16(253) + u"\U0001F600", as32(253) + U"\U0001F600"},
      {"nothing after a dropped pair", as(254) + grin + "b", 255, as16(254), as32(254) + U"\U0001F600"},
      {"zero room", "abc", 0, u"", U""},
      {"stray byte", "a\xFF" "b", 255, u"a\uFFFDb", U"a\uFFFDb"},
      {"sequence cut short at the end", "a\xE2\x82", 255, u"a\uFFFD", U"a\uFFFD"},
      {"sequence cut short before ascii", "\xE2\x82z", 255, u"\uFFFDz", U"\uFFFDz"},
      {"encoded surrogate", "\xED\xA0\x80", 255, u"\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", 255, u"\uFFFD\uFFFD", U"\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 255, u"\uFFFD\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"highest code point", "\xF4\x8F\xBF\xBF", 255, u"\U0010FFFF", U"\U0010FFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(to_link_text<char16_t>(c.utf8, c.max_units), c.utf16);
    EXPECT_EQ(to_link_text<char32_t>(c.utf8, c.max_units), c.utf32);
  }
}

TEST(LinkText, FieldIsTerminatedAndLeavesNoTailOfAnEarlierText) {
  std::array<char16_t, 4> field{};
  write_link_text(field, "abcdef");
  EXPECT_EQ(field, (std::array<char16_t, 4>{u'a', u'b', u'c', 0}));
  // Written over the longer text on purpose: b and c would still stand behind x if only the
  // terminator were added.
  write_link_text(field, "x");
  EXPECT_EQ(field, (std::array<char16_t, 4>{u'x', 0, 0, 0}));

  std::array<char16_t, 4> pair_field{};
  // Three of the four units can hold text. After a and b one is left, the pair needs two, so that
  // unit stays zero.
  write_link_text(pair_field, "ab" + grin);
  EXPECT_EQ(pair_field, (std::array<char16_t, 4>{u'a', u'b', 0, 0})) << "half a pair before the terminator";
}

}  // namespace
}  // namespace vorna::shared_blocks
