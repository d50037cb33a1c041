/*
 * Turns the pulled stereo mix into interleaved device samples. Visiting the buffer picks the
 * sample type, and one template then refreshes the mute and gain, pulls a piece into left_ and
 * right_, and writes it out frame by frame. Both vectors are sized once for the largest pull, so
 * no piece may exceed that. Output starts silent until the settings are first read.
 */
#include "audio/receive/playback.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "logging/log.h"
#include "logging/log_texts.h"
#include "state/audio_settings.h"

namespace vorna::audio {
namespace {

template <class Sample>
Sample device_sample(float value) {
  if constexpr (std::is_same_v<Sample, float>) {
    return value;
  } else {
    // Clamped before the cast, since converting an out-of-range float is undefined; 0.5 gives
    // 16383.5, truncated to 16383.
    return static_cast<std::int16_t>(std::clamp(value * 32767.0f, -32768.0f, 32767.0f));
  }
}

}  // namespace

PlaybackCallback::PlaybackCallback(std::unique_ptr<DownResampler> resampler,
                                   base::Shared<state::AudioSettings> settings, std::uint16_t channels)
    : resampler_(std::move(resampler)),
      settings_(std::move(settings)),
      channels_(channels),
      left_(DownResampler::max_pull_frames),
      right_(DownResampler::max_pull_frames) {}

void PlaybackCallback::operator()(const backend::OutputBuffer& buffer) {
  std::visit([this](auto out) { fill(out); }, buffer);
}

template <class Sample>
void PlaybackCallback::fill(std::span<Sample> out) {
  settings_->try_with([this](const state::AudioSettings& settings) {
    silent_ = settings.mute_output || !settings.output_gate_open;
    gain_ = settings.gain_output;
  });
  // Zero channels yields zero frames instead of a division by zero. Seven samples in stereo make
  // three frames, and the leftover sample is silenced.
  const std::size_t frames = channels_ == 0 ? 0 : out.size() / channels_;
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(frames * channels_), out.end(), Sample{});
  const bool apply_gain = std::abs(gain_ - 1.0f) > 0.001f;
  const auto shaped = [&](float value) { return apply_gain ? std::clamp(value * gain_, -1.0f, 1.0f) : value; };

  // Larger buffers than one second are served in one-second pieces.
  for (std::size_t done = 0; done < frames;) {
    const std::size_t n = std::min(frames - done, DownResampler::max_pull_frames);
    resampler_->pull(n, left_, right_);
    Sample* frame = out.data() + done * channels_;
    // Advanced before the silent branch, whose continue would otherwise repeat this piece forever.
    done += n;
    if (silent_) {
      std::fill(frame, frame + n * channels_, Sample{});
      continue;
    }
    for (std::size_t i = 0; i < n; ++i, frame += channels_) {
      if (channels_ == 1) {
        frame[0] = device_sample<Sample>(shaped((left_[i] + right_[i]) * 0.5f));
        continue;
      }
      frame[0] = device_sample<Sample>(shaped(left_[i]));
      frame[1] = device_sample<Sample>(shaped(right_[i]));
      std::fill(frame + 2, frame + channels_, Sample{});
    }
  }
}

}  // namespace vorna::audio
