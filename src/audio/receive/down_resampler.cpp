/*
 * Pulls a stereo mix and hands it on at the device's rate. A 48 kHz device has no converter and
 * bypasses the queues; otherwise each mixed block is converted into one queue per channel, and
 * what a pull leaves there opens the next one.
 */
#include "audio/receive/down_resampler.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vorna::audio {
namespace {

std::optional<SincResampler> make_converter(std::uint32_t device_rate) {
  if (device_rate == 48000) return std::nullopt;
  try {
    // Thrown inside the try so that a zero rate gets the same prefix as the converter's own
    // errors.
    if (device_rate == 0) throw std::invalid_argument("device rate is 0 Hz");
    // The ratio is output over input: 44100 Hz gives 0.91875, so 480 mixed frames become about
    // 441.
    return SincResampler(static_cast<double>(device_rate) / 48000.0, 2, DownResampler::chunk_frames);
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("DownResampler: ") + error.what());
  }
}

}  // namespace

// The queue sizes read converter_, so it must stay declared before them. A block is added only
// while fewer than max_pull_frames are queued, hence room for one converted block beyond that.
DownResampler::DownResampler(std::uint32_t device_rate, std::shared_ptr<Mixer> mixer)
    : converter_(make_converter(device_rate)),
      left_fifo_(converter_ ? max_pull_frames + converter_->max_output_frames() : 1),
      right_fifo_(converter_ ? max_pull_frames + converter_->max_output_frames() : 1),
      mixer_(std::move(mixer)) {
  if (converter_) {
    block_left_.resize(chunk_frames);
    block_right_.resize(chunk_frames);
    out_left_.resize(converter_->max_output_frames());
    out_right_.resize(converter_->max_output_frames());
  }
}

void DownResampler::pull(std::size_t n, std::span<float> left, std::span<float> right) {
  // Values past the clamped n are left untouched.
  n = std::min({n, max_pull_frames, left.size(), right.size()});
  if (!converter_) {
    mixer_->render(left.first(n), right.first(n), scratch_);
    return;
  }
  // Both queues gain and lose equal counts, so the left one's size speaks for both.
  while (left_fifo_.size() < n) {
    mixer_->render(block_left_, block_right_, scratch_);
    const std::span<const float> in[2] = {block_left_, block_right_};
    const std::span<float> out[2] = {out_left_, out_right_};
    const auto produced = converter_->process(in, out);
    if (!produced) continue;  // a refused block is lost; the next one fills the queues
    left_fifo_.push_back(std::span<const float>(out_left_).first(*produced));
    right_fifo_.push_back(std::span<const float>(out_right_).first(*produced));
  }
  const std::size_t got_left = left_fifo_.pop_front(left.first(n));
  const std::size_t got_right = right_fifo_.pop_front(right.first(n));
  std::fill(left.begin() + static_cast<std::ptrdiff_t>(got_left), left.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
  std::fill(right.begin() + static_cast<std::ptrdiff_t>(got_right), right.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
}

}  // namespace vorna::audio
