#include "json/float_format.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace vorna::json {
namespace {

// Where the layout leaves plain decimals for an exponent, by precision.
struct Layout {
  int max_integer_digits;  // kk above this: exponent form
  int min_kk;              // kk at or below this: exponent form
};

constexpr Layout f32_layout{13, -6};
constexpr Layout f64_layout{16, -5};

// std::to_chars in scientific form without a precision gives the shortest digits that
// round-trip ("d.ddde±XX"); only their placement is ours.
template <class Float>
std::string format_shortest(Float value, Layout layout) {
  assert(std::isfinite(value));
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  assert(result.ec == std::errc{});
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));

  std::string out;
  std::size_t pos = 0;
  if (text[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  std::string digits;
  for (; pos < text.size() && text[pos] != 'e'; ++pos) {
    if (text[pos] != '.') digits.push_back(text[pos]);
  }
  // The exponent: 'e', a sign, two or three digits (the buffer isn't NUL-terminated).
  int exponent = 0;
  const bool negative_exponent = text[pos + 1] == '-';
  for (std::size_t i = pos + 2; i < text.size(); ++i) exponent = exponent * 10 + (text[i] - '0');
  if (negative_exponent) exponent = -exponent;

  // value = digits x 10^k, and 10^(kk-1) <= |value| < 10^kk
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;
  const int k = kk - length;

  if (k >= 0 && kk <= layout.max_integer_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= layout.max_integer_digits) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > layout.min_kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_f32(float value) { return format_shortest(value, f32_layout); }

std::string format_f64(double value) { return format_shortest(value, f64_layout); }

}  // namespace vorna::json
