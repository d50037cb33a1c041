#include "logging/network_text.h"

#include <gtest/gtest.h>

namespace vorna::logging {
namespace {

TEST(NetworkText, LineBreaksAndControlsAreEscapedTheRestKept) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Tavern — «Ana» → ✓ \\ \"q\"", "Tavern — «Ana» → ✓ \\ \"q\""},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string("nul\0", 4) + "\x1B[31m\x7F", "nul\\u{0}\\u{1b}[31m\\u{7f}"},
      {"c1 \xC2\x85 \xC2\x9F \xC2\xA0", "c1 \\u{85} \\u{9f} \xC2\xA0"},  // NEL and APC escaped, NBSP kept
      {"ls \u2028 ps \u2029", "ls \\u{2028} ps \\u{2029}"},
      {"bad \xFF\n", "bad \uFFFD\\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_network_text(c.in), c.out);
    EXPECT_EQ(fmt::format("x=\"{}\"", network_text(c.in)), "x=\"" + c.out + "\"");
  }
}

}  // namespace
}  // namespace vorna::logging
