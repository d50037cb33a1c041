/*
 * Pins the text that format_f32 and format_f64 give for a number, in two ways. Tables of chosen
 * values fix the layout: the shortest digits, a ".0" on whole numbers, and the points where plain
 * notation gives way to an exponent. Loops over random bit patterns then check that strtof or
 * strtod turns the text back into the very same bits. The generators have fixed seeds, so a
 * failure shows up again on the next run.
 */
#include "json/float_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>

namespace vorna::json {
namespace {

struct F32Case {
  float value;
  const char* text;
};

TEST(FormatF32, ShortestTextInOurLayout) {
  const F32Case cases[] = {
      {4.0f, "4.0"},
      {1.0f, "1.0"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {0.1f, "0.1"},
      {-2.5f, "-2.5"},
      {2100.0f, "2100.0"},
      {0.0142875f, "0.0142875"},
      {350.0f, "350.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},   // 13 integer digits: still plain
      {1e13f, "1e13"},               // 14: exponent
      {1e20f, "1e20"},
      {1.5e20f, "1.5e20"},
      {1e-5f, "0.00001"},
      {1e-6f, "0.000001"},          // a 32-bit float stays plain down to here
      {1.5e-6f, "0.0000015"},
      {1e-7f, "1e-7"},
      {1.25e-7f, "1.25e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {3e-44f, "3e-44"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.value), c.text) << "value " << c.value;
  }
}

// A double stays plain up to 16 integer digits (1e15) where a float stops at 13, and down to 1e-5
// where a float reaches 1e-6.
TEST(FormatF64, SwitchesToExponentAtItsOwnLimits) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},         {100.0, "100.0"},       {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1e20, "1e20"},
      {1e-5, "0.00001"},    {1e-6, "1e-6"},         {0.1, "0.1"},
      {1.7976931348623157e308, "1.7976931348623157e308"}, {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.text) << "value " << c.value;
  }
}

TEST(FormatF32, EveryFiniteFloatReadsBackExactly) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::uint32_t> bits;
  int checked = 0;
  while (checked < 200000) {
    // Random bits rather than random values reach every exponent, subnormals and both signs.
    // Infinities and NaNs are skipped uncounted.
    const float value = std::bit_cast<float>(bits(random));
    if (!std::isfinite(value)) continue;
    const std::string text = format_f32(value);
    // A bare "4" would read as an integer, so a point or an exponent must be there.
    ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
    ASSERT_EQ(text.find('+'), std::string::npos) << text;
    const float back = std::strtof(text.c_str(), nullptr);
    // Comparing bits tells -0.0 from 0.0, which == would not.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(value)) << text;
    ++checked;
  }
}

TEST(FormatF64, RandomDoublesReadBackExactly) {
  std::mt19937_64 random(7);
  int checked = 0;
  while (checked < 100000) {
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string text = format_f64(value);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<std::uint64_t>(value))
        << text;
    ++checked;
  }
}

}  // namespace
}  // namespace vorna::json
