#pragma once
// Byte helpers shared by the control-channel tests.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <initializer_list>
#include <string>
#include <vector>

namespace vorna::mumble_wire::testing {

using Bytes = std::vector<std::uint8_t>;

// A frame as a peer would send it: 6-byte header (type, length; big-endian) and payload.
inline Bytes frame(std::uint16_t type, const Bytes& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Sized once and filled: growing a 6-byte vector by insert() trips GCC 12's false
  // -Warray-bounds warning wherever this is inlined.
  Bytes out(6 + payload.size());
  const std::uint8_t header[6] = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                                  static_cast<std::uint8_t>(n >> 24),   static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8),    static_cast<std::uint8_t>(n)};
  std::copy(std::begin(header), std::end(header), out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + 6);
  return out;
}

inline Bytes frame(std::uint16_t type, const std::string& payload) {
  return frame(type, Bytes(payload.begin(), payload.end()));
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace vorna::mumble_wire::testing
