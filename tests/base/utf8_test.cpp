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

}  // namespace
}  // namespace vorna::base
