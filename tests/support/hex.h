/*
 * Turns hex text into bytes two digits at a time, skipping spaces and throwing
 * std::invalid_argument on any other character or an unpaired digit.
 */
#pragma once
// Byte strings written as hex in the tests ("80 05 03" or "800503").

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vorna::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  // The first digit of an unfinished pair, or -1; a space leaves it alone, so "8 0" also gives
  // 0x80.
  int high = -1;
  for (const char c : text) {
    if (c == ' ') continue;
    const int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (nibble < 0) throw std::invalid_argument("bad hex digit");
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

}  // namespace vorna::test
