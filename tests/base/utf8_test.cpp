#include "base/utf8.h"

#include <gtest/gtest.h>

namespace vorna::base {
namespace {

TEST(ValidUtf8, ValidTextIsKeptAndEachBadByteBecomesOneReplacement) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"Ana Mar\xC3\xAD" "a \xE2\x86\x92 \xF0\x9F\x8E\xA4", "Ana Mar\xC3\xAD" "a \xE2\x86\x92 \xF0\x9F\x8E\xA4"},
      {"Bj\xF6rn", "Bj\uFFFDrn"},                      // Latin-1
      {"cut \xC3", "cut \uFFFD"},                      // sequence cut off at the end
      {"\xC0\xAF", "\uFFFD\uFFFD"},                    // overlong '/'
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},          // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xFF\xFE", "\uFFFD\uFFFD"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},  // valid UTF-8; escaping is the log's job
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(valid_utf8(valid_utf8(c.in)), c.out) << c.in;
  }
}

// The cut never leaves half a character: a sequence that would cross the limit goes whole,
// and a replaced byte counts as the three bytes of its replacement.
TEST(ValidUtf8Prefix, CutsBetweenCharactersAtTheLimit) {
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},                   // e-acute would need bytes 2 and 3
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xE2\x86\x92\xE2\x86\x92", 5, "\xE2\x86\x92"},  // two arrows, room for one
      {"\xF0\x9F\x8E\xA4x", 3, ""},            // a four-byte character does not fit in three
      {"ab\xFF", 4, "ab"},                      // U+FFFD takes three bytes
      {"ab\xFF", 5, "ab\uFFFD"},
      {"ab\xC3", 5, "ab\uFFFD"},                // a sequence cut off before our limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8_prefix(c.in, c.max), c.out) << c.in << " max " << c.max;
    // The same as cutting the whole repaired text: the prefix doesn't depend on what follows.
    EXPECT_EQ(valid_utf8_prefix(valid_utf8(c.in), c.max), c.out) << c.in << " max " << c.max;
  }
}

}  // namespace
}  // namespace vorna::base
