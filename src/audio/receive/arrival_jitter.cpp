#include "audio/receive/arrival_jitter.h"

#include <algorithm>

namespace vorna::audio {
namespace {

constexpr double frame_us = 10000.0;
// 2 ms per second at 100 packets a second: well above any sound card's drift (0.3 ms/s),
// small against the jitter it measures.
constexpr double reference_creep_us = 20.0;
constexpr float forget = 0.999f;  // about 1000 packets, ten seconds of speech

}  // namespace

void ArrivalJitter::add(std::uint64_t sequence, std::int64_t arrival_us) {
  const double offset = static_cast<double>(arrival_us) - static_cast<double>(sequence) * frame_us;
  if (!has_reference_) {
    reference_us_ = offset;
    has_reference_ = true;
  } else {
    reference_us_ = std::min(reference_us_ + reference_creep_us, offset);
  }
  const double late_ms = (offset - reference_us_) / 1000.0;
  const auto bin = static_cast<std::size_t>(std::clamp(late_ms, 0.0, static_cast<double>(bins - 1)));
  for (float& w : weight_) w *= forget;
  weight_[bin] += 1.0f;
  total_ = total_ * forget + 1.0f;
}

double ArrivalJitter::percentile_ms(double fraction) const {
  if (total_ <= 0.0f) return 0.0;
  const double above_allowed = (1.0 - fraction) * total_;
  double above = 0.0;
  for (std::size_t bin = bins; bin-- > 0;) {
    above += weight_[bin];
    if (above > above_allowed) return static_cast<double>(bin);
  }
  return 0.0;
}

}  // namespace vorna::audio
