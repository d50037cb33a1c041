#pragma once
// How late one speaker's packets arrive compared with the steady pace the sender keeps.
// Each packet's arrival time minus its sequence time is measured against the earliest such
// value seen lately; that reference creeps up slowly, so a sender whose clock runs slow
// (a few hundred ppm is common) is followed instead of looking ever later. The lateness goes
// into a histogram of 1 ms steps that forgets old packets gradually (about ten seconds'
// worth), so a single stall hardly moves the high percentile while steady jitter moves it
// within a few seconds.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorna::audio {

class ArrivalJitter {
 public:
  // A new talk burst: its first packet sets the reference again (the gap before it is
  // silence, not lateness). What was learnt of the network is kept.
  void restart() { has_reference_ = false; }

  // sequence counts 10 ms frames; arrival_us is any steady clock in microseconds.
  void add(std::uint64_t sequence, std::int64_t arrival_us);

  // The lateness in ms that `fraction` of the remembered packets did not exceed (0 when
  // nothing was measured yet). Capped at 300 ms.
  double percentile_ms(double fraction) const;

 private:
  static constexpr std::size_t bins = 301;  // 0..299 ms, and 300 ms or later
  std::array<float, bins> weight_{};
  float total_ = 0.0f;
  bool has_reference_ = false;
  double reference_us_ = 0.0;
};

}  // namespace vorna::audio
