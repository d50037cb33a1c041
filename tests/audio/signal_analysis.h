#pragma once
// Measurements on test signals: tone synthesis, frequency by zero crossings, amplitude at a
// known frequency by projection, level in dB.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace vorna::audio::testing {

inline std::vector<float> sine(double frequency, double rate, std::size_t samples, double amplitude,
                               std::size_t first_index = 0) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(first_index + i) / rate));
  }
  return out;
}

// Mean frequency from the first to the last rising zero crossing (interpolated).
template <class T>
double frequency_of(std::span<const T> x, double rate) {
  double first = -1, last = -1;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    const double a = x[i - 1], b = x[i];
    if (a < 0 && b >= 0) {
      const double t = static_cast<double>(i - 1) + a / (a - b);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return static_cast<double>(crossings - 1) * rate / (last - first);
}

// Amplitude of the component at `frequency` (projection on sine and cosine).
template <class T>
double amplitude_at(std::span<const T> x, double rate, double frequency) {
  double s = 0, c = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / rate;
    s += x[i] * std::sin(phase);
    c += x[i] * std::cos(phase);
  }
  return 2.0 * std::sqrt(s * s + c * c) / static_cast<double>(x.size());
}

template <class T>
double rms_of(std::span<const T> x) {
  double sum = 0;
  for (const auto v : x) sum += static_cast<double>(v) * static_cast<double>(v);
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// Level of a steady tone that the sound server may have interrupted now and then (a busy
// machine drops periods of a test stream, a few ms each): the 75th percentile of the blocks'
// peaks. A gap inside a block does not lower its peak, and a single click moves one block
// only; a tone that is really too quiet or leaks into a channel shows in every block.
template <class T>
double steady_peak_of(std::span<const T> x, std::size_t block) {
  std::vector<double> peaks;
  for (std::size_t at = 0; at + block <= x.size(); at += block) {
    double peak = 0;
    for (const auto v : x.subspan(at, block)) peak = std::max(peak, std::abs(static_cast<double>(v)));
    peaks.push_back(peak);
  }
  if (peaks.empty()) return 0;
  std::sort(peaks.begin(), peaks.end());
  return peaks[peaks.size() * 3 / 4];
}

// Share of the blocks whose level is under a tenth of `level`: how much of a steady tone went
// missing.
template <class T>
double missing_share_of(std::span<const T> x, std::size_t block, double level) {
  std::size_t blocks = 0, missing = 0;
  for (std::size_t at = 0; at + block <= x.size(); at += block, ++blocks) {
    if (rms_of(x.subspan(at, block)) * std::numbers::sqrt2 < level / 10) ++missing;
  }
  return blocks == 0 ? 0 : static_cast<double>(missing) / static_cast<double>(blocks);
}

inline double to_db(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace vorna::audio::testing
