#pragma once
// The sample-rate converter of both audio directions: a windowed-sinc interpolator with a
// fixed ratio that takes fixed-size input blocks and returns however many output frames
// those blocks complete. Settings (fixed): 128 taps, a Blackman-Harris window squared,
// the sinc tabulated at 128 points per tap with linear interpolation between table points,
// cutoff at 0.95 of the Nyquist frequency, scaled by the ratio when it is below 1.
//
// Output frame k is the input signal evaluated at input time k / ratio, with the input
// before the first block taken as silence; so the first block yields about 64 x ratio
// frames fewer than later ones, and the output is not delayed against the input.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace vorna::audio {

class SincResampler {
 public:
  static constexpr std::size_t taps = 128;
  static constexpr std::size_t oversampling = 128;
  static constexpr double cutoff = 0.95;

  // ratio = output rate / input rate. Throws std::invalid_argument when the ratio is not a
  // finite positive number (or absurdly far from 1), or channels or block_frames is 0.
  SincResampler(double ratio, std::size_t channels, std::size_t block_frames);

  double ratio() const { return ratio_; }
  std::size_t channels() const { return channels_; }
  std::size_t block_frames() const { return block_frames_; }
  // The most frames one call can produce per channel.
  std::size_t max_output_frames() const { return max_output_frames_; }

  // input: one span per channel, each exactly block_frames() long; output: one span per
  // channel, each at least max_output_frames() long. Returns the frames written per channel,
  // or nothing when the block is refused (wrong shape); a refused block leaves the converter
  // as it was. Never allocates.
  std::optional<std::size_t> process(std::span<const std::span<const float>> input,
                                     std::span<const std::span<float>> output);

 private:
  float interpolate(const float* window, std::size_t phase, float weight) const;

  double ratio_;
  double step_;  // input samples per output sample
  std::size_t channels_;
  std::size_t block_frames_;
  std::size_t max_output_frames_;
  std::vector<float> table_;                 // (oversampling + 1) rows of `taps` coefficients
  std::vector<std::vector<float>> history_;  // per channel: `taps` older samples, then the block
  double position_;                          // next output time in history coordinates
};

}  // namespace vorna::audio
