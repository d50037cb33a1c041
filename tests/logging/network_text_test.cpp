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

// Only the first 256 characters of a text are shown, then "…"; characters are counted as
// received (an escape or a U+FFFD is one), and the cut never splits one.
TEST(NetworkText, LongTextsAreCutAfter256CharactersWithAMarker) {
  const std::string arrow = "\xE2\x86\x92";
  const auto times = [](const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  const struct {
    std::string in, out;
  } cases[] = {
      {std::string(256, 'a'), std::string(256, 'a')},
      {std::string(257, 'a'), std::string(256, 'a') + "…"},
      {std::string(5 << 20, 'a'), std::string(256, 'a') + "…"},
      {times(arrow, 300), times(arrow, 256) + "…"},
      {std::string(255, 'a') + arrow + "b", std::string(255, 'a') + arrow + "…"},
      {std::string(255, 'a') + "\n\n", std::string(255, 'a') + "\\n…"},
      {std::string(255, 'a') + "\xFF\xFF", std::string(255, 'a') + "\uFFFD…"},
      {std::string(255, 'a') + "\xC3", std::string(255, 'a') + "\uFFFD"},  // exactly 256: no marker
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_network_text(c.in), c.out) << c.in.substr(0, 300);
  }
}

}  // namespace
}  // namespace vorna::logging
