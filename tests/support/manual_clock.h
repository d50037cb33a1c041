#pragma once
// A clock a test sets by hand: steady time moves only when the test advances it (the wall
// clock moving with it), and the wall clock alone can be stepped either way, as an
// administrator, time sync or a resume from suspend would. Any thread may read it.

#include <chrono>
#include <mutex>

#include "base/clock.h"

namespace vorna::test {

class ManualClock final : public base::Clock {
 public:
  base::SteadyTime steady_now() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  base::WallTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }

  // Real time passes.
  void advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(mutex_);
    steady_ += by;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
  // Only the wall clock jumps.
  void step_wall(std::chrono::system_clock::duration by) {
    std::lock_guard lock(mutex_);
    wall_ += by;
  }

 private:
  mutable std::mutex mutex_;
  // Far from both clocks' epochs, so a step back by hours stays above them.
  base::SteadyTime steady_ = base::SteadyTime{} + std::chrono::hours(100);
  base::WallTime wall_ = base::WallTime{} + std::chrono::seconds(1'700'000'000);
};

}  // namespace vorna::test
