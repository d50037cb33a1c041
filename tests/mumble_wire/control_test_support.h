#pragma once
// Byte helpers shared by the control-channel tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace vorna::mumble_wire::testing {

using Bytes = std::vector<std::uint8_t>;

// A frame as a peer would send it: 6-byte header (type, length; big-endian) and payload.
inline Bytes frame(std::uint16_t type, const Bytes& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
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
