/*
 * Converts 16-bit samples to 48 kHz by way of floats, one fixed block at a time. Each push appends
 * to a pending list, feeds the whole blocks to the converter in order and keeps the remainder for
 * the next push. Construction throws when the converter can't be made.
 */
#include "audio/send/up_resampler.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vorna::audio {
namespace {

SincResampler make_converter(std::uint32_t input_rate) {
  try {
    return SincResampler(48000.0 / static_cast<double>(input_rate), 1, UpResampler::block_frames(input_rate));
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("UpResampler: ") + error.what());
  }
}

}  // namespace

// 44100 / 400 gives 110; below 12800 Hz the floor of 32 applies.
std::size_t UpResampler::block_frames(std::uint32_t input_rate) { return std::max<std::size_t>(32, input_rate / 400); }

// Zero is refused in the initializer because the converter is built before the body runs and its
// ratio divides by the rate.
UpResampler::UpResampler(std::uint32_t input_rate)
    : converter_(input_rate == 0 ? throw std::runtime_error("UpResampler: input rate is 0 Hz")
                                 : make_converter(input_rate)),
      input_rate_(input_rate),
      block_frames_(block_frames(input_rate)) {
  pending_.reserve(2048);
  block_out_.resize(converter_.max_output_frames());
}

void UpResampler::push(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out) {
  for (const std::int16_t sample : samples) pending_.push_back(static_cast<float>(sample) / 32768.0f);
  std::size_t consumed = 0;
  while (pending_.size() - consumed >= block_frames_) {
    const std::span<const float> in[1] = {std::span<const float>(pending_.data() + consumed, block_frames_)};
    const std::span<float> result[1] = {std::span<float>(block_out_)};
    // Counted before converting, so a refused block is passed over rather than tried forever.
    consumed += block_frames_;
    const auto produced = converter_.process(in, result);
    if (!produced) continue;  // a refused block is lost; the next one goes on
    for (std::size_t i = 0; i < *produced; ++i) {
      const float value = std::clamp(block_out_[i], -1.0f, 1.0f) * 32767.0f;
      out.push_back(static_cast<std::int16_t>(std::clamp(value, -32768.0f, 32767.0f)));
    }
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
}

}  // namespace vorna::audio
