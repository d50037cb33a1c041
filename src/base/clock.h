#pragma once
// The two clocks the program reads. Every duration (an age, a timeout, the spacing of
// requests) is measured on the steady clock, which moves at the pace of real time and never
// jumps. The wall clock can be stepped either way at any moment (by the user, by time sync,
// after a suspend), so it is read only for stamps that leave the program or are shown as a
// time of day: ping timestamps, the last-sent and last-received stamps.
//
// Code whose timing a test must drive (the UDP transport) takes a Clock; machine_clock() is
// the real one, shared by every thread for the whole process.

#include <chrono>
#include <cstdint>
#include <memory>

namespace vorna::base {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual WallTime wall_now() const = 0;
};

inline std::shared_ptr<const Clock> machine_clock() {
  struct Machine final : Clock {
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  };
  static const std::shared_ptr<const Clock> clock = std::make_shared<const Machine>();
  return clock;
}

// now - then, zero when then is the later one: a stamp another thread wrote after the caller
// read now.
inline std::chrono::steady_clock::duration elapsed(SteadyTime then, SteadyTime now) {
  return now > then ? now - then : std::chrono::steady_clock::duration::zero();
}

// A steady duration in whole milliseconds, for log lines and figures.
inline std::uint64_t whole_ms(std::chrono::steady_clock::duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// A steady time in microseconds since the clock's epoch: how the mix stamps arrivals.
inline std::int64_t steady_us(SteadyTime at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

}  // namespace vorna::base
