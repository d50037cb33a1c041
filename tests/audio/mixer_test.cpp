// The positional mix: distance gain and pan, the cell filter, priming, underruns, what is
// kept about a speaker and the bounded speaker table. Speakers talk through real Opus
// packets on a synthetic clock.
#include <gtest/gtest.h>

#include <limits>
#include <numbers>

#include "audio/receive/mixer.h"
#include "signal_analysis.h"
#include "state/bridge_state.h"
#include "tone_speaker.h"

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
  std::shared_ptr<state::PlayerPosition> listener = std::make_shared<state::PlayerPosition>();
  Mixer mixer{listener};
  RenderScratch scratch;
  ToneSpeaker tone;
  std::int64_t now_us = 0;

  // Every speaker sends its next 10 ms packet, then the mix renders 10 ms.
  struct Talker {
    std::uint32_t session;
    std::optional<SpeakerPosition> position;
    std::optional<float> range;
    std::optional<std::string> cell;
    state::PlayerVolume volume{};
  };
  std::pair<std::vector<float>, std::vector<float>> step(const std::vector<Talker>& talkers) {
    for (const Talker& t : talkers) {
      tone.deliver(mixer, t.session, static_cast<std::uint64_t>(now_us / 10000), now_us, t.position, t.range, t.cell,
                   t.volume);
    }
    std::vector<float> left(480, 7.0f), right(480, 7.0f);
    mixer.render_at(left, right, scratch, now_us);
    now_us += 10000;
    return {left, right};
  }
  // Runs a second of talk and returns the level of the last render on each side.
  std::pair<double, double> levels_after_a_second(const std::vector<Talker>& talkers) {
    std::pair<std::vector<float>, std::vector<float>> last;
    for (int i = 0; i < 100; ++i) last = step(talkers);
    return {testing::rms_of<float>(last.first), testing::rms_of<float>(last.second)};
  }
};

constexpr double tone_rms = 0.5 / 1.41421356;

TEST_F(MixerTest, WithoutPositionsSpeakersAreFullVolumeAndCentred) {
  listener->post({.pos = {0, 0, 0, 0}, .cell = "unknown"});
  const auto [left, right] = levels_after_a_second({{1, std::nullopt, std::nullopt, std::nullopt}});
  EXPECT_NEAR(left, tone_rms, 0.05);
  EXPECT_NEAR(right, tone_rms, 0.05);
  const auto snapshot = mixer.speaker(1);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->playing());
  EXPECT_FLOAT_EQ(snapshot->gain.left, 1.0f);

  // A speaker to the right, inside the inner radius: full volume, right only.
  Mixer placed{listener};
  now_us = 0;
  std::pair<std::vector<float>, std::vector<float>> last;
  for (int i = 0; i < 100; ++i) {
    tone.deliver(placed, 2, static_cast<std::uint64_t>(i), now_us, SpeakerPosition{10, 0, 0});
    last = {std::vector<float>(480), std::vector<float>(480)};
    placed.render_at(last.first, last.second, scratch, now_us);
    now_us += 10000;
  }
  EXPECT_LT(testing::rms_of<float>(last.first), 0.001);
  EXPECT_NEAR(testing::rms_of<float>(last.second), tone_rms, 0.05);
}

TEST_F(MixerTest, CellFilterSilencesButConsumes) {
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
    listener->post({.pos = {0, 0, 0, 0}, .cell = c.current});
    const auto [left, right] = levels_after_a_second({{session, std::nullopt, std::nullopt, c.speaker}});
    EXPECT_EQ(left > 0.1, c.heard) << c.current << " / " << c.speaker.value_or("(none)");
    // Heard or not, the speaker plays at the normal pace: nothing piles up.
    const auto snapshot = mixer.speaker(session);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->playing());
    EXPECT_LE(snapshot->depth_ms, snapshot->target_ms + 20.0);
    EXPECT_EQ(snapshot->other_cell, !c.heard);
    EXPECT_FALSE(snapshot->beyond_range);
    mixer.remove_speaker(session);
    ++session;
  }
}

// The listener's own volume for a player scales what the positional gains leave; a muted
// player is not decoded, so their stream ends, and comes back when unmuted.
TEST_F(MixerTest, ThePlayersVolumeScalesTheMixAndMutingStopsDecoding) {
  listener->post({.pos = {0, 0, 0, 0}, .cell = "unknown"});
  const SpeakerPosition far_right{1225, 0, 0};  // half of full volume at the default range
  const struct {
    state::PlayerVolume volume;
    double level;  // right side, of the tone's
  } cases[] = {{{1.0f, false}, 0.5}, {{0.5f, false}, 0.25}, {{2.0f, false}, 1.0}, {{0.0f, false}, 0.0}};
  std::uint32_t session = 20;
  for (const auto& c : cases) {
    const auto [left, right] = levels_after_a_second({{session, far_right, std::nullopt, std::nullopt, c.volume}});
    EXPECT_LT(left, 0.001) << c.volume.volume;
    EXPECT_NEAR(right, c.level * tone_rms, 0.03) << c.volume.volume;
    EXPECT_NEAR(mixer.speaker(session)->gain.right, c.level, 0.01) << c.volume.volume;
    mixer.remove_speaker(session);
    ++session;
  }

  const Talker talker{session, far_right, std::nullopt, std::nullopt};
  levels_after_a_second({talker});
  const std::uint32_t concealed_before = mixer.speaker(session)->concealed;
  Talker muted = talker;
  muted.volume.muted = true;
  const auto [left, right] = levels_after_a_second({muted});
  EXPECT_EQ(right, 0.0);
  const auto snapshot = mixer.speaker(session);
  ASSERT_TRUE(snapshot) << "a muted player keeps their place";
  EXPECT_FALSE(snapshot->playing()) << "nothing of theirs is decoded";
  EXPECT_LE(snapshot->concealed - concealed_before, 10u) << "their stream ended rather than being concealed";
  EXPECT_NEAR(levels_after_a_second({talker}).second, 0.5 * tone_rms, 0.03) << "unmuted, heard again";

  // Too far for the speaker's range: not heard, and the snapshot says why.
  levels_after_a_second({{session, SpeakerPosition{2500, 0, 0}, std::nullopt, std::nullopt}});
  EXPECT_TRUE(mixer.speaker(session)->beyond_range);
  EXPECT_FALSE(mixer.speaker(session)->other_cell);
}

TEST_F(MixerTest, SpeakersPrimeToTheTargetAndAreCounted) {
  step({{1, std::nullopt, std::nullopt, std::nullopt}});
  EXPECT_TRUE(mixer.speaker(1)->priming());
  EXPECT_EQ(mixer.priming_count(), 1u);
  EXPECT_NEAR(mixer.speaker(1)->target_ms, 60.0, 0.5);
  for (int i = 0; i < 10; ++i) step({{1, std::nullopt, std::nullopt, std::nullopt}});
  EXPECT_TRUE(mixer.speaker(1)->playing());
  EXPECT_EQ(mixer.priming_count(), 0u);
  // The packets stop without a terminator: the speaker runs out once and ends.
  for (int i = 0; i < 20; ++i) step({});
  EXPECT_EQ(mixer.speaker(1)->underruns, 1u);
  EXPECT_EQ(mixer.total_underruns(), 1u);
  EXPECT_FALSE(mixer.speaker(1)->playing());
}

TEST_F(MixerTest, KeepsLastKnownValuesAndGivesPlacesBack) {
  step({{7, SpeakerPosition{1, 2, 3}, 500.0f, "Whiterun"}});
  step({{7, std::nullopt, std::nullopt, std::nullopt}});
  EXPECT_EQ(mixer.speaker(7)->position, (SpeakerPosition{1, 2, 3}));
  EXPECT_EQ(mixer.speaker(7)->range, 500.0f);
  for (const float bad : {0.0f, -5.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    step({{7, std::nullopt, bad, std::nullopt}});
    EXPECT_EQ(mixer.speaker(7)->range, 500.0f);
  }
  step({{7, std::nullopt, 20000.0f, std::nullopt}});
  EXPECT_EQ(mixer.speaker(7)->range, 10000.0f);

  // At most 64 speakers hold a place; a removed one gives it back once the mix has let go.
  std::vector<Talker> crowd;
  for (std::uint32_t s = 100; s < 200; ++s) crowd.push_back({s, std::nullopt, std::nullopt, std::nullopt});
  step(crowd);
  EXPECT_EQ(mixer.speakers().size(), max_speakers);
  EXPECT_FALSE(mixer.speaker(199));
  mixer.remove_speaker(7);
  step({});  // the mix hands the place back
  step({{199, std::nullopt, std::nullopt, std::nullopt}});
  EXPECT_TRUE(mixer.speaker(199));
  EXPECT_FALSE(mixer.speaker(7));

  // A minute without packets also gives the place back.
  now_us += speaker_release_us + 10000;
  step({{300, std::nullopt, std::nullopt, std::nullopt}});  // the silent ones are let go; no place yet
  step({{300, std::nullopt, std::nullopt, std::nullopt}});
  EXPECT_EQ(mixer.speakers().size(), 1u);
}

// When all places are taken, a speaker the listener hears takes the place of one heard less.
// Every case fills the table first, then the newcomers talk alongside for a while.
TEST_F(MixerTest, PlacesGoToTheSpeakersTheListenerHears) {
  listener->post({.pos = {0, 0, 0, 0}, .cell = "town"});
  const auto at = [](float x) { return SpeakerPosition{x, 0, 0}; };
  const auto talker = [&](std::uint32_t session, float x) { return Talker{session, at(x), std::nullopt, std::nullopt}; };
  const auto held = [&](std::uint32_t from, std::uint32_t to) {
    std::size_t count = 0;
    for (std::uint32_t s = from; s < to; ++s) count += mixer.speaker(s).has_value();
    return count;
  };

  {
    SCOPED_TRACE("64 talkers in another cell, then one near: heard within 50 ms");
    std::vector<Talker> talkers;
    for (std::uint32_t s = 100; s < 164; ++s) talkers.push_back({s, at(50), std::nullopt, "dungeon"});
    step(talkers);
    ASSERT_EQ(held(100, 164), max_speakers);
    talkers.push_back({1, at(50), std::nullopt, "town"});
    for (int i = 0; i < 5; ++i) step(talkers);
    EXPECT_TRUE(mixer.speaker(1));
    const auto [left, right] = levels_after_a_second(talkers);
    EXPECT_NEAR(right, tone_rms, 0.05);
    // The other cell's talkers never take it back.
    EXPECT_EQ(held(100, 164), max_speakers - 1);
    for (std::uint32_t s = 100; s < 164; ++s) mixer.remove_speaker(s);
    mixer.remove_speaker(1);
    step({});
  }
  {
    SCOPED_TRACE("70 talkers in range, the farthest first: the 64 nearest are held, and stay");
    std::vector<Talker> talkers;
    for (std::uint32_t s = 270; s > 200; --s) talkers.push_back(talker(s, static_cast<float>(s - 200) * 20));
    for (int i = 0; i < 100; ++i) step(talkers);
    EXPECT_EQ(held(201, 265), max_speakers);  // 20 to 1280 units away
    EXPECT_EQ(held(265, 271), 0u);
    for (int i = 0; i < 50; ++i) step(talkers);
    EXPECT_EQ(held(201, 265), max_speakers);
    for (std::uint32_t s = 201; s < 271; ++s) mixer.remove_speaker(s);
    step({});
  }
  {
    SCOPED_TRACE("64 near bots that spoke once: a player who talks now is heard within 50 ms");
    std::vector<Talker> bots;
    for (std::uint32_t s = 300; s < 364; ++s) bots.push_back(talker(s, 20));
    step(bots);
    for (int i = 0; i < 150; ++i) step({});  // 1.5 s of nothing from them
    const std::vector<Talker> player{talker(2, 1500)};
    for (int i = 0; i < 5; ++i) step(player);
    EXPECT_TRUE(mixer.speaker(2));
    EXPECT_EQ(held(300, 364), max_speakers - 1);
  }
  {
    SCOPED_TRACE("a newcomer nobody hears takes no place");
    const std::vector<Talker> far{talker(3, 5000)};
    for (int i = 0; i < 20; ++i) step(far);
    EXPECT_FALSE(mixer.speaker(3));
  }
}

}  // namespace
}  // namespace vorna::audio
