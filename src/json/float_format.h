#pragma once
// Shortest decimal text of a float: the fewest digits that read back to the same value,
// laid out the way our JSON has always shown numbers. Whole values keep a fraction
// ("4.0"), small and large magnitudes switch to an exponent without '+' or leading zeros
// ("1e-7", "1.5e20"). A 32-bit float switches at 1e13 and below 1e-5; a 64-bit one at
// 1e16 and below 1e-4.
//
// Only finite values have a text: callers decide what NaN and infinity become
// (the JSON writer prints null).

#include <string>

namespace vorna::json {

std::string format_f32(float value);
std::string format_f64(double value);

}  // namespace vorna::json
