#pragma once
// Brings captured 16-bit mono samples from the device rate to 48 kHz in fixed blocks of
// 2.5 ms of input (110 samples at 44.1 kHz); what doesn't fill a block waits for the next
// chunk, so a converted microphone is at most that much (and the filter's half width) later
// than a 48 kHz one. "Up" names the
// direction in the send chain (from the device up to the voice path), not the ratio: a
// 44.1 kHz microphone is upsampled, a 96 kHz one downsampled.

#include <cstdint>
#include <span>
#include <vector>

#include "audio/dsp/sinc_resampler.h"

namespace vorna::audio {

class UpResampler {
 public:
  // Input samples per block at this rate.
  static std::size_t block_frames(std::uint32_t input_rate);

  // Throws std::runtime_error "UpResampler: <converter error>".
  explicit UpResampler(std::uint32_t input_rate);

  std::uint32_t input_rate() const { return input_rate_; }
  std::size_t pending() const { return pending_.size(); }

  // Queues the samples, converts every whole block and appends the 48 kHz result to out.
  void push(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out);

 private:
  SincResampler converter_;
  std::vector<float> pending_;
  std::vector<float> block_out_;
  std::uint32_t input_rate_;
  std::size_t block_frames_;
};

}  // namespace vorna::audio
