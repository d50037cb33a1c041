#pragma once
// Wall-clock readings in the units the Mumble side uses: milliseconds for statistics and
// last-activity stamps, microseconds for ping timestamps. Both read 0 before the epoch.

#include <chrono>
#include <cstdint>

namespace vorna::base {

inline std::uint64_t unix_time_ms() {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since.count() > 0 ? static_cast<std::uint64_t>(since.count()) : 0;
}

inline std::uint64_t unix_time_us() {
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since.count() > 0 ? static_cast<std::uint64_t>(since.count()) : 0;
}

}  // namespace vorna::base
