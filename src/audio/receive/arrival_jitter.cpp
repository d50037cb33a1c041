#include "audio/receive/arrival_jitter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorna::audio {
namespace {

constexpr double frame_us = 10000.0;
constexpr std::int64_t span_us = 250'000;
constexpr double memory_us = 10'000'000.0;  // weights fall to 1/e in ten seconds
constexpr double rescale_above = 1e12;

}  // namespace

void ArrivalJitter::restart() {
  // A burst may end before the two seconds that show a step have passed: if its last half
  // second came later than the reference, the path changed, and what was measured against the
  // old reference moves with it before the next burst sets its own.
  if (has_reference_) {
    const double earliest = earliest_offset_since(last_arrival_us_ / span_us - 1);
    if (earliest > reference_us_) move_reference_up(earliest - reference_us_);
  }
  has_reference_ = false;
  for (Span& span : earliest_) span.quarter = -1;
  unmoved_us_ = 0.0;
}

void ArrivalJitter::forget(std::int64_t arrival_us) {
  if (measured_ > 0 && arrival_us > last_arrival_us_) {
    scale_ *= std::exp(static_cast<double>(arrival_us - last_arrival_us_) / memory_us);
    if (scale_ > rescale_above) {
      for (double& w : weight_) w /= scale_;
      total_ /= scale_;
      scale_ = 1.0;
    }
  }
  last_arrival_us_ = std::max(last_arrival_us_, arrival_us);
}

double ArrivalJitter::earliest_offset_since(std::int64_t quarter) const {
  double earliest = std::numeric_limits<double>::infinity();
  for (const Span& span : earliest_) {
    if (span.quarter >= 0 && span.quarter >= quarter) earliest = std::min(earliest, span.earliest_offset_us);
  }
  return earliest;
}

void ArrivalJitter::move_reference_up(double by_us) {
  // Lateness measured against the old reference is that much less against the new one.
  reference_us_ += by_us;
  unmoved_us_ += by_us;
  const auto shift = static_cast<std::size_t>(unmoved_us_ / 1000.0);
  if (shift == 0) return;
  unmoved_us_ -= static_cast<double>(shift) * 1000.0;
  for (std::size_t bin = 0; bin < bins; ++bin) {
    if (bin == 0 || weight_[bin] == 0.0) continue;
    weight_[bin > shift ? bin - shift : 0] += weight_[bin];
    weight_[bin] = 0.0;
  }
}

void ArrivalJitter::add(std::uint64_t sequence, std::int64_t arrival_us) {
  forget(arrival_us);
  const double offset = static_cast<double>(arrival_us) - static_cast<double>(sequence) * frame_us;
  Span& span = earliest_[static_cast<std::size_t>(arrival_us / span_us) % spans];
  if (span.quarter != arrival_us / span_us) {
    span.quarter = arrival_us / span_us;
    span.earliest_offset_us = offset;
  } else {
    span.earliest_offset_us = std::min(span.earliest_offset_us, offset);
  }

  const double earliest = earliest_offset_since(arrival_us / span_us - static_cast<std::int64_t>(spans) + 1);
  if (!has_reference_) {
    reference_us_ = earliest;
    has_reference_ = true;
  } else if (earliest < reference_us_) {
    reference_us_ = earliest;  // earlier arrivals: the path got faster, or this is the real floor
  } else if (earliest > reference_us_) {
    move_reference_up(earliest - reference_us_);  // the path got slower two seconds ago
  }

  const double late_ms = (offset - reference_us_) / 1000.0;
  const auto bin = static_cast<std::size_t>(std::clamp(late_ms, 0.0, static_cast<double>(bins - 1)));
  weight_[bin] += scale_;
  total_ += scale_;
  if (measured_ != std::numeric_limits<std::uint32_t>::max()) ++measured_;
}

double ArrivalJitter::percentile_ms(double fraction) const {
  if (total_ <= 0.0) return 0.0;
  const double above_allowed = (1.0 - fraction) * total_;
  double above = 0.0;
  for (std::size_t bin = bins; bin-- > 0;) {
    above += weight_[bin];
    if (above > above_allowed) return static_cast<double>(bin);
  }
  return 0.0;
}

}  // namespace vorna::audio
