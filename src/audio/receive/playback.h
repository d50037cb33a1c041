#pragma once
// The playback callback: for every device buffer it reads the output mutes, the gate and
// the gain, pulls the mix at the device rate and writes it into any channel count
// (mono gets the average, channels past the second get silence), as 32-bit float or as
// 16-bit. While the output is muted or the gate closed the mix still runs and is thrown
// away, so every speaker is consumed at the normal pace and opening the gate plays current
// speech. The settings' lock is only tried: when it is busy the last settings read serve.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/backend/device_layer.h"
#include "audio/receive/down_resampler.h"
#include "base/guarded.h"
#include "state/audio_settings.h"

namespace vorna::audio {

class PlaybackCallback {
 public:
  PlaybackCallback(std::unique_ptr<DownResampler> resampler, base::Shared<state::AudioSettings> settings,
                   std::uint16_t channels);
  void operator()(const backend::OutputBuffer& buffer);

 private:
  template <class Sample>
  void fill(std::span<Sample> out);

  std::unique_ptr<DownResampler> resampler_;
  base::Shared<state::AudioSettings> settings_;
  std::uint16_t channels_;
  bool silent_ = true;
  float gain_ = 1.0f;
  std::vector<float> left_, right_;
};


}  // namespace vorna::audio
