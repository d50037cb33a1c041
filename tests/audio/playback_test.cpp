// The playback callback: gate and mute (the mix goes on underneath), channel layouts, output
// gain, 16-bit output and the conversion to a 44100 Hz device. A speaker streams a 1 kHz tone
// as Opus packets, one per 10 ms of a synthetic clock, while the device asks for 10 ms.
#include <gtest/gtest.h>

#include "audio/receive/playback.h"
#include "signal_analysis.h"
#include "state/bridge_state.h"
#include "tone_speaker.h"

namespace vorna::audio {
namespace {

std::int64_t fake_now_us = 0;
std::int64_t fake_clock() { return fake_now_us; }

constexpr double tone_rms = 0.5 / 1.41421356;

class PlaybackTest : public ::testing::Test {
 protected:
  base::Shared<state::AudioSettings> settings = base::make_shared_guarded(state::AudioSettings{});
  std::shared_ptr<state::PlayerPosition> listener = std::make_shared<state::PlayerPosition>();
  std::shared_ptr<Mixer> mixer = std::make_shared<Mixer>(listener, fake_clock);
  ToneSpeaker tone;
  std::uint64_t sequence = 0;

  PlaybackTest() {
    settings->with([](auto& s) { s.output_gate_open = true; });
    fake_now_us = 0;
  }

  PlaybackCallback callback(std::uint32_t rate, std::uint16_t channels) {
    return PlaybackCallback(std::make_unique<DownResampler>(rate, mixer), settings, channels);
  }
  // One packet arrives, then the device asks for one buffer.
  template <class Sample>
  void tick(PlaybackCallback& play, std::vector<Sample>& out, std::optional<SpeakerPosition> position = std::nullopt) {
    tone.deliver(*mixer, 1, sequence++, fake_now_us, position);
    play(backend::OutputBuffer(std::span<Sample>(out)));
    fake_now_us += 10000;
  }
  // Level of one channel of an interleaved buffer.
  template <class Sample>
  static double channel_rms(const std::vector<Sample>& out, std::size_t channels, std::size_t channel, double scale = 1.0) {
    std::vector<float> one;
    for (std::size_t i = channel; i + channels - channel <= out.size(); i += channels) one.push_back(static_cast<float>(out[i] / scale));
    return testing::rms_of<float>(one);
  }
};

TEST_F(PlaybackTest, ClosedGateOrMutedOutputIsSilentButTheVoiceStaysCurrent) {
  for (const bool gate : {true, false}) {
    settings->with([&](auto& s) {
      s.output_gate_open = !gate;
      s.mute_output = !gate;
    });
    auto play = callback(48000, 2);
    std::vector<float> out(960, 9.0f);
    for (int i = 0; i < 500; ++i) {  // five seconds
      tick(play, out);
      EXPECT_EQ(out, std::vector<float>(960, 0.0f));
    }
    // Played at the normal pace meanwhile: nothing piled up to be heard late.
    const auto speaker = mixer->speaker(1);
    ASSERT_TRUE(speaker);
    EXPECT_TRUE(speaker->playing());
    EXPECT_LE(speaker->depth_ms, speaker->target_ms + 20.0);

    settings->with([](auto& s) {
      s.output_gate_open = true;
      s.mute_output = false;
    });
    tick(play, out);
    EXPECT_NEAR(channel_rms(out, 2, 0), tone_rms, 0.05);
  }
}

TEST_F(PlaybackTest, ChannelLayouts) {
  listener->post({.pos = {0, 0, 0, 0}, .cell = "unknown"});
  struct Case {
    std::uint16_t channels;
    std::vector<double> level;  // per channel; the speaker is fully right
  };
  for (const Case& c : {Case{1, {tone_rms / 2}}, Case{2, {0.0, tone_rms}}, Case{6, {0.0, tone_rms, 0, 0, 0, 0}}}) {
    mixer = std::make_shared<Mixer>(listener, fake_clock);
    auto play = callback(48000, c.channels);
    // With several channels, one stray sample past the last whole frame.
    std::vector<float> out(480 * c.channels + (c.channels > 1 ? 1 : 0), 9.0f);
    for (int i = 0; i < 100; ++i) tick(play, out, SpeakerPosition{10, 0, 0});
    for (std::size_t ch = 0; ch < c.channels; ++ch) {
      EXPECT_NEAR(channel_rms(out, c.channels, ch), c.level[ch], 0.04) << c.channels << " channels, channel " << ch;
    }
    if (c.channels > 1) {
      EXPECT_EQ(out.back(), 0.0f);
    }
  }
}

TEST_F(PlaybackTest, OutputGainOnlyBeyondTheThresholdAndClamped) {
  struct Case {
    float gain;
    double level;
  };
  for (const Case& c : {Case{1.0005f, tone_rms}, Case{0.5f, tone_rms / 2}, Case{1.5f, tone_rms * 1.5}}) {
    settings->with([&](auto& s) { s.gain_output = c.gain; });
    mixer = std::make_shared<Mixer>(listener, fake_clock);
    auto play = callback(48000, 2);
    std::vector<float> out(960);
    for (int i = 0; i < 100; ++i) tick(play, out);
    EXPECT_NEAR(channel_rms(out, 2, 0), c.level, 0.05) << c.gain;
  }
  settings->with([&](auto& s) { s.gain_output = 4.0f; });
  auto play = callback(48000, 2);
  std::vector<float> out(960);
  for (int i = 0; i < 100; ++i) tick(play, out);
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 1.0f);
}

TEST_F(PlaybackTest, SixteenBitDeviceAt44100GetsExactlyTheFramesAskedAndTheToneKeepsPitchAndLevel) {
  auto play = callback(44100, 2);
  std::vector<std::int16_t> out(441 * 2);
  std::size_t frames = 0;
  std::vector<float> left;
  for (int call = 0; call < 300; ++call) {
    std::fill(out.begin(), out.end(), std::int16_t{-1});
    tick(play, out);
    frames += out.size() / 2;
    for (std::size_t i = 0; i < out.size(); i += 2) left.push_back(static_cast<float>(out[i] / 32767.0));
  }
  EXPECT_EQ(frames, 300u * 441u);
  const auto steady = std::span<const float>(left).subspan(44100, 66150);
  EXPECT_NEAR(testing::frequency_of(steady, 44100), 1000.0, 0.5);
  EXPECT_NEAR(testing::amplitude_at(steady, 44100, 1000), 0.5, 0.03);
}

}  // namespace
}  // namespace vorna::audio
