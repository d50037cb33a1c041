#include "audio/send/capture.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "logging/log.h"
#include "logging/log_texts.h"
#include "state/audio_settings.h"

namespace vorna::audio {
namespace {

std::int16_t clamp_to_i16(float value) {
  return static_cast<std::int16_t>(std::clamp(value, -32768.0f, 32767.0f));
}

}  // namespace

std::int16_t to_i16(std::int16_t sample) { return sample; }
std::int16_t to_i16(std::uint16_t sample) { return static_cast<std::int16_t>(static_cast<int>(sample) - 32768); }
std::int16_t to_i16(float sample) {
  if (std::isnan(sample)) return 0;
  return clamp_to_i16(sample * 32767.0f);
}

std::size_t downmix(std::span<std::int16_t> samples, std::uint16_t channels) {
  if (channels <= 1) return samples.size();
  std::size_t out = 0;
  // In place: group g is read from index g * channels >= g before being written to g.
  for (std::size_t start = 0; start < samples.size(); start += channels, ++out) {
    const std::size_t end = std::min(samples.size(), start + channels);
    std::int32_t sum = 0;
    for (std::size_t i = start; i < end; ++i) sum += samples[i];
    samples[out] = static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels));
  }
  return out;
}

std::uint32_t level_of(std::span<const std::int16_t> samples) {
  LevelMeter meter;
  meter.add(samples);
  return meter.level();
}

void LevelMeter::add(std::span<const std::int16_t> samples) {
  for (const std::int16_t sample : samples) {
    const double x = sample / 32768.0;
    sum_ += x * x;
  }
  count_ += samples.size();
}

std::uint32_t LevelMeter::level() const {
  const double rms = std::sqrt(sum_ / static_cast<double>(count_));
  const double level = std::clamp(std::min(rms, 1.0) * 1000.0, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  return static_cast<std::uint32_t>(level);
}

CaptureCallback::CaptureCallback(CaptureEnvironment environment)
    : env_(std::move(environment)), piece_(capture_chunk_samples * std::max<std::size_t>(env_.channels, 1)) {
  env_.settings->with([this](const state::AudioSettings& settings) {
    muted_ = settings.mute_input || settings.hard_mute;
    gain_ = settings.gain_input;
  });
}

void CaptureCallback::operator()(const backend::InputBuffer& buffer) {
  // A holder of the settings lock may be switched out mid-update; this buffer then keeps
  // the mute and gain of the one before rather than wait for it.
  env_.settings->try_with([this](const state::AudioSettings& settings) {
    muted_ = settings.mute_input || settings.hard_mute;
    gain_ = settings.gain_input;
  });
  const bool muted = muted_;
  const float gain = gain_;
  const bool apply_gain = std::abs(gain - 1.0f) > 0.001f;

  if (muted && !was_muted_) burst_end_pending_ = true;
  was_muted_ = muted;
  if (burst_end_pending_) burst_end_pending_ = !env_.sender.try_send_burst_end();

  LevelMeter meter;
  std::visit(
      [&](const auto& samples) {
        // Whole frames per piece, so a channel group never straddles two pieces.
        const std::size_t piece_samples = piece_.size();
        for (std::size_t at = 0; at < samples.size(); at += piece_samples) {
          const auto in = samples.subspan(at, std::min(piece_samples, samples.size() - at));
          std::transform(in.begin(), in.end(), piece_.begin(), [](auto sample) { return to_i16(sample); });
          const std::span<std::int16_t> mono(piece_.data(), downmix(std::span(piece_.data(), in.size()), env_.channels));
          if (apply_gain) {
            for (auto& sample : mono) sample = clamp_to_i16(static_cast<float>(sample) * gain);
          }
          // Metered before the mute test so the player can check the microphone while muted.
          meter.add(mono);
          if (!muted) env_.sender.try_send(mono, env_.sample_rate);
        }
      },
      buffer);
  if (!meter.empty()) env_.mic_level->store(meter.level());
}

}  // namespace vorna::audio
