// The playback callback: gate and mute, channel layouts, output gain, 16-bit output and the
// conversion to a 44100 Hz device.
#include <gtest/gtest.h>

#include "state/bridge_state.h"
#include "signal_analysis.h"
#include "audio/playback.h"

namespace vorna::audio {
namespace {

class PlaybackTest : public ::testing::Test {
 protected:
  base::Shared<state::AudioSettings> settings = base::make_shared_guarded(state::AudioSettings{});
  base::Shared<std::optional<state::ListenerPos>> listener =
      base::make_shared_guarded<std::optional<state::ListenerPos>>();
  base::Shared<std::string> cell = base::make_shared_guarded<std::string>("unknown");
  std::shared_ptr<Mixer> mixer = std::make_shared<Mixer>(listener, cell);

  PlaybackTest() { settings->with([](auto& s) { s.output_gate_open = true; }); }

  PlaybackCallback callback(std::uint32_t rate, std::uint16_t channels) {
    return PlaybackCallback(std::make_unique<DownResampler>(rate, mixer), settings, channels);
  }
  void feed(std::uint32_t session, std::size_t samples, std::int16_t value,
            std::optional<SpeakerPosition> position = std::nullopt) {
    mixer->add_voice(session, std::vector<std::int16_t>(samples, value), position, std::nullopt, std::nullopt);
  }
};

TEST_F(PlaybackTest, ClosedGateFillsQueuesThenPlaysTheLastSecondFirst) {
  auto play = callback(48000, 2);
  settings->with([](auto& s) { s.output_gate_open = false; });
  std::vector<float> out(960, 9.0f);
  for (std::int16_t packet = 0; packet < 30; ++packet) {
    feed(1, 2880, packet);
    play(backend::OutputBuffer(std::span<float>(out)));
    EXPECT_EQ(out, std::vector<float>(960, 0.0f));
  }
  EXPECT_EQ(mixer->speaker(1)->queued, 48000u);  // 86400 received, the newest second kept

  settings->with([](auto& s) { s.output_gate_open = true; });
  play(backend::OutputBuffer(std::span<float>(out)));
  // 38400 samples were dropped: playback starts inside packet 13.
  EXPECT_FLOAT_EQ(out[0], 13.0f / 32768.0f);
  EXPECT_FLOAT_EQ(out[1], 13.0f / 32768.0f);
  EXPECT_EQ(mixer->speaker(1)->queued, 48000u - 480u);
}

TEST_F(PlaybackTest, MutedOutputIsSilentAndLeavesQueues) {
  auto play = callback(48000, 2);
  settings->with([](auto& s) { s.mute_output = true; });
  feed(1, 2880, 1000);
  std::vector<float> out(960, 9.0f);
  play(backend::OutputBuffer(std::span<float>(out)));
  EXPECT_EQ(out, std::vector<float>(960, 0.0f));
  EXPECT_EQ(mixer->speaker(1)->queued, 2880u);
}

TEST_F(PlaybackTest, ChannelLayouts) {
  listener->set(state::ListenerPos{0, 0, 0, 0});
  struct Case {
    std::uint16_t channels;
    std::vector<float> frame;  // expected first frame; speaker fully right at half scale
  };
  for (const Case& c : {Case{1, {0.25f}}, Case{2, {0.0f, 0.5f}}, Case{6, {0.0f, 0.5f, 0, 0, 0, 0}}}) {
    mixer = std::make_shared<Mixer>(listener, cell);
    feed(1, 2880, 16384, SpeakerPosition{10, 0, 0});
    auto play = callback(48000, c.channels);
    // With several channels, one stray sample past the last whole frame.
    std::vector<float> out(480 * c.channels + (c.channels > 1 ? 1 : 0), 9.0f);
    play(backend::OutputBuffer(std::span<float>(out)));
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
      EXPECT_NEAR(out[ch], c.frame[ch], 1e-6) << c.channels << " channels, channel " << ch;
      EXPECT_NEAR(out[480 * c.channels - c.channels + ch], c.frame[ch], 1e-6);
    }
    if (c.channels > 1) {
      EXPECT_EQ(out.back(), 0.0f);
    }
  }
}

TEST_F(PlaybackTest, OutputGainOnlyBeyondTheThreshold) {
  struct Case {
    float gain;
    std::int16_t input;
    float expected;
  };
  for (const Case& c : {Case{1.0005f, 16384, 0.5f}, Case{2.0f, 8192, 0.5f}, Case{2.0f, 24576, 1.0f}, Case{0.5f, 16384, 0.25f}}) {
    settings->with([&](auto& s) { s.gain_output = c.gain; });
    mixer = std::make_shared<Mixer>(listener, cell);
    feed(1, 2880, c.input);
    auto play = callback(48000, 2);
    std::vector<float> out(960);
    play(backend::OutputBuffer(std::span<float>(out)));
    EXPECT_FLOAT_EQ(out[0], c.expected) << c.gain << " x " << c.input;
  }
}

TEST_F(PlaybackTest, SixteenBitDeviceAt44100GetsExactlyTheFramesAsked) {
  auto play = callback(44100, 2);
  for (int i = 0; i < 20; ++i) feed(1, 2880, 8192);
  std::vector<std::int16_t> out(441 * 2);
  std::size_t frames = 0;
  for (int call = 0; call < 40; ++call) {
    std::fill(out.begin(), out.end(), std::int16_t{-1});
    play(backend::OutputBuffer(std::span<std::int16_t>(out)));
    frames += out.size() / 2;
  }
  // 40 x 441 frames at 44100 Hz are 40 x 480 at 48 kHz: with the converter's start-up, the
  // mixer rendered whole 480-frame blocks and the FIFOs supplied every frame asked for.
  EXPECT_EQ(frames, 40u * 441u);
  EXPECT_EQ(mixer->speaker(1)->queued % 480, 0u);
  // Once the filter is full a quarter-scale constant comes out as 0.25 x 32767, truncated.
  EXPECT_NEAR(out[100], 8191, 1);
  EXPECT_EQ(out[100], out[101]);
}

}  // namespace
}  // namespace vorna::audio

namespace vorna::audio {
namespace {

TEST_F(PlaybackTest, ToneKeepsItsPitchAndLevelAt44100) {
  auto play = callback(44100, 2);
  const std::vector<float> tone = testing::sine(1000, 48000, 48000, 0.5);
  std::vector<std::int16_t> pcm(tone.size());
  std::transform(tone.begin(), tone.end(), pcm.begin(), [](float v) { return static_cast<std::int16_t>(v * 32767.0f); });
  for (std::size_t at = 0; at < pcm.size(); at += 2880) {
    mixer->add_voice(1, std::span<const std::int16_t>(pcm).subspan(at, std::min<std::size_t>(2880, pcm.size() - at)),
                     std::nullopt, std::nullopt, std::nullopt);
  }
  std::vector<float> left;
  std::vector<float> out(2 * 441);
  for (int call = 0; call < 90; ++call) {
    play(backend::OutputBuffer(std::span<float>(out)));
    for (std::size_t i = 0; i < out.size(); i += 2) left.push_back(out[i]);
  }
  const auto steady = std::span<const float>(left).subspan(2000, 30000);
  EXPECT_NEAR(testing::frequency_of(steady, 44100), 1000.0, 0.1);
  EXPECT_NEAR(testing::amplitude_at(steady, 44100, 1000), 0.5, 0.001);
}

}  // namespace
}  // namespace vorna::audio
