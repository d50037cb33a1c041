// The positional mix: distance gain and pan, the cell filter, priming, underruns and what
// the intake stores about a speaker.
#include <gtest/gtest.h>

#include <limits>
#include <numbers>

#include "audio/mixer.h"
#include "state/bridge_state.h"

namespace vorna::audio {
namespace {

using state::ListenerPos;

struct GainCase {
  const char* what;
  ListenerPos listener;
  SpeakerPosition speaker;
  std::optional<float> range;
  float left, right;
};

class SpeakerGains : public ::testing::TestWithParam<GainCase> {};

TEST_P(SpeakerGains, FollowDistanceAndDirection) {
  const GainCase& c = GetParam();
  const auto view = ListenerView::facing(c.listener.x, c.listener.y, c.listener.z, c.listener.yaw);
  const StereoGain gain = speaker_gains(view, c.speaker, c.range);
  EXPECT_NEAR(gain.left, c.left, 1e-4) << c.what;
  EXPECT_NEAR(gain.right, c.right, 1e-4) << c.what;
}

constexpr float centre = 0.70710677f;
constexpr float half_pi = std::numbers::pi_v<float> / 2;

INSTANTIATE_TEST_SUITE_P(
    Table, SpeakerGains,
    ::testing::Values(
        GainCase{"100 units ahead, inside the inner radius", {0, 0, 0, 0}, {0, 100, 0}, std::nullopt, centre, centre},
        GainCase{"1225 units: half volume", {0, 0, 0, 0}, {0, 1225, 0}, std::nullopt, 0.5f * centre, 0.5f * centre},
        GainCase{"2100 units: silent", {0, 0, 0, 0}, {0, 2100, 0}, std::nullopt, 0, 0},
        GainCase{"beyond the range: silent", {0, 0, 0, 0}, {0, 5000, 0}, std::nullopt, 0, 0},
        GainCase{"range 400 at 250 units: half volume", {0, 0, 0, 0}, {0, 250, 0}, 400.0f, 0.5f * centre, 0.5f * centre},
        GainCase{"+x, yaw 0: fully right", {0, 0, 0, 0}, {10, 0, 0}, std::nullopt, 0, 1},
        GainCase{"-x, yaw 0: fully left", {0, 0, 0, 0}, {-10, 0, 0}, std::nullopt, 1, 0},
        GainCase{"+y, yaw 0: centred", {0, 0, 0, 0}, {0, 10, 0}, std::nullopt, centre, centre},
        GainCase{"-y, yaw pi/2: fully right", {0, 0, 0, half_pi}, {0, -10, 0}, std::nullopt, 0, 1},
        GainCase{"directly above: centred", {5, 5, 0, 1.0f}, {5, 5, 300}, std::nullopt, centre, centre},
        GainCase{"height counts for distance only", {0, 0, 0, 0}, {10, 0, 1225}, std::nullopt, 0, 0.5f}));

class MixerTest : public ::testing::Test {
 protected:
  base::Shared<std::optional<ListenerPos>> listener = base::make_shared_guarded<std::optional<ListenerPos>>();
  base::Shared<std::string> cell = base::make_shared_guarded<std::string>("unknown");
  Mixer mixer{listener, cell};
  RenderScratch scratch;

  void feed(std::uint32_t session, std::size_t samples, std::int16_t value = 16384,
            std::optional<SpeakerPosition> position = std::nullopt, std::optional<float> range = std::nullopt,
            std::optional<std::string> speaker_cell = std::nullopt) {
    const std::vector<std::int16_t> pcm(samples, value);
    mixer.add_voice(session, pcm, position, range, speaker_cell);
  }
  std::pair<std::vector<float>, std::vector<float>> render(std::size_t n) {
    std::vector<float> left(n, 7.0f), right(n, 7.0f);
    mixer.render(left, right, scratch);
    return {left, right};
  }
};

TEST_F(MixerTest, WithoutPositionsSpeakersAreFullVolumeAndCentredAndClamped) {
  listener->set(ListenerPos{0, 0, 0, 0});
  feed(1, 2880, 16384);  // no position in the packets
  feed(2, 2880, 32767, SpeakerPosition{0, 100, 0});
  auto [left, right] = render(480);
  EXPECT_FLOAT_EQ(left[0], std::min(1.0f, 0.5f + centre * 32767.0f / 32768.0f));
  EXPECT_EQ(left, right);

  Mixer quiet{listener, cell};
  quiet.add_voice(3, std::vector<std::int16_t>(2880, 16384), std::nullopt, std::nullopt, std::nullopt);
  std::vector<float> l(480), r(480);
  quiet.render(l, r, scratch);
  EXPECT_FLOAT_EQ(l[10], 0.5f);
  EXPECT_FLOAT_EQ(r[10], 0.5f);
}

TEST_F(MixerTest, CellFilter) {
  struct Case {
    const char* current;
    std::optional<std::string> speaker;
    bool heard;
  };
  const Case cases[] = {
      {"unknown", "Whiterun", true},   {"Whiterun", "unknown", true}, {"Whiterun", std::nullopt, true},
      {"Whiterun", "Riverwood", false}, {"Whiterun", "Whiterun", true},
  };
  std::uint32_t session = 10;
  for (const Case& c : cases) {
    cell->set(c.current);
    feed(session, 2880, 8192, std::nullopt, std::nullopt, c.speaker);
    auto [left, right] = render(480);
    EXPECT_EQ(left[0] != 0.0f, c.heard) << c.current << " / " << c.speaker.value_or("(none)");
    // Heard or not, the audio is consumed at the normal pace.
    EXPECT_EQ(mixer.speaker(session)->queued, 2880u - 480u);
    feed(session, 0);
    render(2400);  // drain
    ++session;
  }
}

TEST_F(MixerTest, PrimingWaitsForSixtyMillisecondsOrOneRender) {
  // 7 packets of 400 samples (2800), then one more reaching 3200.
  Mixer fresh{listener, cell};
  for (int packet = 0; packet < 7; ++packet) fresh.add_voice(1, std::vector<std::int16_t>(400, 1000), {}, {}, {});
  std::vector<float> l(480), r(480);
  fresh.render(l, r, scratch);
  EXPECT_EQ(l[0], 0.0f);  // 2800 < 2880: still priming
  EXPECT_TRUE(fresh.speaker(1)->priming);
  fresh.add_voice(1, std::vector<std::int16_t>(400, 1000), {}, {}, {});
  fresh.render(l, r, scratch);
  EXPECT_NE(l[0], 0.0f);
  EXPECT_FALSE(fresh.speaker(1)->priming);
  EXPECT_EQ(fresh.speaker(1)->queued, 3200u - 480u);

  // A render of 4800 frames needs 4800 queued before the speaker starts.
  Mixer big{listener, cell};
  big.add_voice(2, std::vector<std::int16_t>(2880, 1000), {}, {}, {});
  big.add_voice(2, std::vector<std::int16_t>(1900, 1000), {}, {}, {});
  std::vector<float> l2(4800), r2(4800);
  big.render(l2, r2, scratch);
  EXPECT_TRUE(big.speaker(2)->priming);
  EXPECT_EQ(big.speaker(2)->queued, 4780u);
  big.add_voice(2, std::vector<std::int16_t>(20, 1000), {}, {}, {});
  big.render(l2, r2, scratch);
  EXPECT_FALSE(big.speaker(2)->priming);
  EXPECT_EQ(big.speaker(2)->queued, 0u);
}

TEST_F(MixerTest, ShortQueueCountsAnUnderrunAndPrimesAgainEmptyOneDoesNot) {
  feed(1, 2880);
  feed(1, 300);
  render(2880);  // plays 2880, leaves 300
  EXPECT_EQ(mixer.speaker(1)->queued, 300u);
  auto [left, right] = render(480);
  EXPECT_EQ(left[0], 0.0f);
  EXPECT_EQ(mixer.speaker(1)->underruns, 1u);
  EXPECT_TRUE(mixer.speaker(1)->priming);
  EXPECT_EQ(mixer.speaker(1)->queued, 300u);  // kept for when more arrives
  feed(1, 2000);  // 2300 < 2880: still priming, no further underrun
  render(480);
  EXPECT_EQ(mixer.speaker(1)->underruns, 1u);

  feed(2, 2880);
  render(2880);
  render(480);  // speaker 2 is empty now: skipped, no underrun
  EXPECT_EQ(mixer.speaker(2)->underruns, 0u);
  EXPECT_EQ(mixer.total_underruns(), 1u);
  EXPECT_EQ(mixer.priming_count(), 1u);
}

TEST_F(MixerTest, IntakeKeepsLastKnownValuesAndOneSecond) {
  feed(7, 2880, 1, SpeakerPosition{1, 2, 3}, 500.0f, "Whiterun");
  feed(7, 2880, 1, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(mixer.speaker(7)->position, (SpeakerPosition{1, 2, 3}));
  EXPECT_EQ(mixer.speaker(7)->range, 500.0f);
  EXPECT_EQ(mixer.speaker(7)->cell, "Whiterun");
  for (const float bad : {0.0f, -5.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    feed(7, 1, 1, std::nullopt, bad);
    EXPECT_EQ(mixer.speaker(7)->range, 500.0f);
  }
  feed(7, 1, 1, std::nullopt, 20000.0f);
  EXPECT_EQ(mixer.speaker(7)->range, 10000.0f);

  // Oldest samples go first: after 20 packets of increasing values only the newest second is left.
  Mixer bounded{listener, cell};
  for (std::int16_t packet = 0; packet < 20; ++packet) {
    bounded.add_voice(1, std::vector<std::int16_t>(2880, packet), {}, {}, {});
  }
  EXPECT_EQ(bounded.speaker(1)->queued, 48000u);
  std::vector<float> l(480), r(480);
  bounded.render(l, r, scratch);
  // 57600 went in, 9600 dropped: the first remaining sample is from packet 3 (9600 / 2880 = 3.33).
  EXPECT_FLOAT_EQ(l[0], 3.0f / 32768.0f);
}

}  // namespace
}  // namespace vorna::audio
