#pragma once
// The playback stream's conversion stage: renders the mix in 480-frame blocks at 48 kHz
// and converts them to the device rate, handing out exactly the frames the device asks
// for. At 48 kHz it renders straight into the caller's arrays. Owned by one playback
// callback; all memory is taken when it is built. "Down" names the direction in the receive
// chain (from the mix down to the device), not the ratio: a 96 kHz device is upsampled to.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/receive/mixer.h"
#include "audio/dsp/ring_buffer.h"
#include "audio/dsp/sinc_resampler.h"

namespace vorna::audio {

class DownResampler {
 public:
  static constexpr std::size_t chunk_frames = 480;
  // The most frames one pull may ask for.
  static constexpr std::size_t max_pull_frames = 48000;

  // Throws std::runtime_error "DownResampler: <converter error>".
  DownResampler(std::uint32_t device_rate, std::shared_ptr<Mixer> mixer);

  bool converting() const { return converter_.has_value(); }
  const std::shared_ptr<Mixer>& mixer() const { return mixer_; }

  // Fills the first n (<= max_pull_frames) values of left and right at the device rate.
  void pull(std::size_t n, std::span<float> left, std::span<float> right);

 private:
  std::optional<SincResampler> converter_;
  RingBuffer<float> left_fifo_;
  RingBuffer<float> right_fifo_;
  std::shared_ptr<Mixer> mixer_;
  RenderScratch scratch_;
  std::vector<float> block_left_, block_right_, out_left_, out_right_;
};

}  // namespace vorna::audio
