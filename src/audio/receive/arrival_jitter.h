#pragma once
// How late one speaker's packets arrive compared with the steady pace the sender keeps.
// Each packet's arrival time minus its sequence time (its offset) is measured against the
// earliest offset of the last two seconds: that reference follows the path when its delay
// steps (Wi-Fi roaming, a new route, voice moving to the TCP tunnel) and when the sender's
// clock drifts, within two seconds (or at the end of a shorter burst), and what was measured
// against the old reference is moved with it. The lateness goes into a histogram of 1 ms steps that forgets with time
// (about ten seconds), so a single stall hardly moves the high percentile while steady
// jitter moves it within a few seconds.

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorna::audio {

class ArrivalJitter {
 public:
  // A new talk burst: its first packet sets the reference again (the gap before it is
  // silence, not lateness). What was learnt of the network is kept.
  void restart();

  // sequence counts 10 ms frames; arrival_us is any steady clock in microseconds.
  void add(std::uint64_t sequence, std::int64_t arrival_us);

  // The lateness in ms that `fraction` of the remembered packets did not exceed (0 when
  // nothing was measured yet). Capped at 300 ms.
  double percentile_ms(double fraction) const;

  // Packets measured since the buffer was made (saturating): whether the figures mean much.
  std::uint32_t packets_measured() const { return measured_; }

 private:
  static constexpr std::size_t bins = 301;  // 0..299 ms, and 300 ms or later
  static constexpr std::size_t spans = 8;   // the last two seconds, in quarters of a second

  void forget(std::int64_t arrival_us);
  void move_reference_up(double by_us);
  double earliest_offset_since(std::int64_t quarter) const;

  // Weights are kept multiplied by `scale_`, which grows with time instead of every bin
  // shrinking at every packet.
  std::array<double, bins> weight_{};
  double total_ = 0.0;
  double scale_ = 1.0;
  std::int64_t last_arrival_us_ = 0;
  std::uint32_t measured_ = 0;

  // The earliest offset seen in each quarter second of arrivals (by arrival time).
  struct Span {
    std::int64_t quarter = -1;  // arrival_us / 250 ms; -1: nothing in it
    double earliest_offset_us = 0.0;
  };
  std::array<Span, spans> earliest_{};
  bool has_reference_ = false;
  double reference_us_ = 0.0;
  double unmoved_us_ = 0.0;  // a rise of the reference smaller than a bin, not yet applied
};

}  // namespace vorna::audio
