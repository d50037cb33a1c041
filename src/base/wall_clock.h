#pragma once
// Wall-clock readings in the units the Mumble side uses: milliseconds for the last-activity
// stamps, microseconds for ping timestamps. Both read 0 before the epoch. Stamps only: a
// duration is measured on the steady clock (base/clock.h).

#include <chrono>
#include <cstdint>

namespace vorna::base {

inline std::uint64_t unix_time_ms(std::chrono::system_clock::time_point when) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
  return since.count() > 0 ? static_cast<std::uint64_t>(since.count()) : 0;
}

inline std::uint64_t unix_time_us(std::chrono::system_clock::time_point when) {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
  return since.count() > 0 ? static_cast<std::uint64_t>(since.count()) : 0;
}

inline std::uint64_t unix_time_ms() { return unix_time_ms(std::chrono::system_clock::now()); }
inline std::uint64_t unix_time_us() { return unix_time_us(std::chrono::system_clock::now()); }

}  // namespace vorna::base
