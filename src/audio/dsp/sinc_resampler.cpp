#include "audio/dsp/sinc_resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vorna::audio {
namespace {

constexpr std::size_t half_taps = SincResampler::taps / 2;

// Blackman-Harris (4 terms) at u in [0, 1], squared for a deeper stop band.
double window_at(double u) {
  const double x = 2.0 * std::numbers::pi * u;
  const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
  return w * w;
}

// The low-pass kernel at distance d (input samples) from the output instant.
double kernel_at(double d, double fc) {
  if (std::abs(d) >= static_cast<double>(half_taps)) return 0.0;
  const double x = std::numbers::pi * fc * d;
  const double sinc = d == 0.0 ? 1.0 : std::sin(x) / x;
  return fc * sinc * window_at((d + static_cast<double>(half_taps)) / static_cast<double>(SincResampler::taps));
}

}  // namespace

SincResampler::SincResampler(double ratio, std::size_t channels, std::size_t block_frames)
    : ratio_(ratio), channels_(channels), block_frames_(block_frames) {
  if (!std::isfinite(ratio) || ratio <= 0.0) throw std::invalid_argument("ratio must be a finite positive number");
  if (ratio > 256.0 || ratio < 1.0 / 256.0) throw std::invalid_argument("ratio out of range (1/256 .. 256)");
  if (channels == 0) throw std::invalid_argument("channel count must be at least 1");
  if (block_frames == 0) throw std::invalid_argument("block size must be at least 1");
  step_ = 1.0 / ratio;
  max_output_frames_ = static_cast<std::size_t>(std::ceil(static_cast<double>(block_frames) * ratio)) + 2;

  // Row p holds the kernel for an output instant p/oversampling past an input sample:
  // tap k weighs input (i0 - 63 + k), at distance p/oversampling + 63 - k.
  const double fc = cutoff * std::min(1.0, ratio);
  table_.resize((oversampling + 1) * taps);
  for (std::size_t p = 0; p <= oversampling; ++p) {
    for (std::size_t k = 0; k < taps; ++k) {
      const double d = static_cast<double>(p) / oversampling + static_cast<double>(half_taps - 1) - static_cast<double>(k);
      table_[p * taps + k] = static_cast<float>(kernel_at(d, fc));
    }
  }
  history_.assign(channels, std::vector<float>(taps + block_frames, 0.0f));
  position_ = static_cast<double>(taps);
}

float SincResampler::interpolate(const float* window, std::size_t phase, float weight) const {
  const float* row0 = table_.data() + phase * taps;
  const float* row1 = row0 + taps;
  // Independent partial sums let the compiler keep several vector lanes busy.
  constexpr std::size_t lanes = 8;
  float sum0[lanes] = {};
  float sum1[lanes] = {};
  for (std::size_t k = 0; k < taps; k += lanes) {
    for (std::size_t l = 0; l < lanes; ++l) {
      sum0[l] += window[k + l] * row0[k + l];
      sum1[l] += window[k + l] * row1[k + l];
    }
  }
  float a = 0.0f, b = 0.0f;
  for (std::size_t l = 0; l < lanes; ++l) {
    a += sum0[l];
    b += sum1[l];
  }
  return a + weight * (b - a);
}

std::optional<std::size_t> SincResampler::process(std::span<const std::span<const float>> input,
                                                  std::span<const std::span<float>> output) {
  if (input.size() != channels_ || output.size() != channels_) return std::nullopt;
  for (std::size_t c = 0; c < channels_; ++c) {
    if (input[c].size() != block_frames_ || output[c].size() < max_output_frames_) return std::nullopt;
  }

  for (std::size_t c = 0; c < channels_; ++c) {
    std::copy(input[c].begin(), input[c].end(), history_[c].begin() + taps);
  }

  // An output instant t needs inputs floor(t) - 63 ... floor(t) + 64.
  const double end = static_cast<double>(taps + block_frames_ - half_taps);
  std::size_t produced = 0;
  while (position_ < end && produced < max_output_frames_) {
    const auto whole = static_cast<std::size_t>(position_);
    const double scaled = (position_ - static_cast<double>(whole)) * oversampling;
    const auto phase = std::min(static_cast<std::size_t>(scaled), oversampling - 1);
    const auto weight = static_cast<float>(scaled - static_cast<double>(phase));
    for (std::size_t c = 0; c < channels_; ++c) {
      output[c][produced] = interpolate(history_[c].data() + whole - (half_taps - 1), phase, weight);
    }
    ++produced;
    position_ += step_;
  }

  // Keep the newest `taps` samples as the history of the next block.
  for (auto& samples : history_) {
    std::copy(samples.end() - static_cast<std::ptrdiff_t>(taps), samples.end(), samples.begin());
  }
  position_ -= static_cast<double>(block_frames_);
  return produced;
}

}  // namespace vorna::audio
