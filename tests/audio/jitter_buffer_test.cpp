// One speaker's jitter buffer under scripted networks, on a synthetic clock: the sender's
// packets leave every 10 ms of its own clock and arrive after a delay the case chooses (or
// never); the buffer renders 480 samples every 10 ms of the receiver's clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "audio/receive/jitter_buffer.h"
#include "tone_speaker.h"

namespace vorna::audio {
namespace {

constexpr std::int64_t frame_us = 10000;
constexpr double tone_rms = 0.5 / 1.41421356;

struct Network {
  std::uint64_t packets = 500;
  double send_period_us = frame_us;  // the sender's 10 ms on the receiver's clock
  std::int64_t base_delay_us = 5000;
  // Extra delay of packet k, or nullopt when it is lost.
  std::function<std::optional<std::int64_t>(std::uint64_t)> extra_delay_us = [](std::uint64_t) {
    return std::optional<std::int64_t>(0);
  };
  int copies = 1;
  std::function<bool(std::uint64_t)> terminator = [](std::uint64_t) { return false; };
  std::uint64_t first_sequence = 0;
};

struct Render {
  std::int64_t at_us;
  bool playing;
  double rms;
  double depth_ms;
  double target_ms;
};

const ToneSpeaker& plain_tone() {
  static const ToneSpeaker tone;
  return tone;
}

std::vector<Render> simulate(JitterBuffer& buffer, const Network& net, std::int64_t duration_us,
                             std::int64_t start_us = 0, const ToneSpeaker& tone = plain_tone(),
                             const std::function<bool(std::int64_t)>& audible_at = {}) {
  struct Arrival {
    std::int64_t at_us;
    std::uint64_t sequence;
  };
  std::vector<Arrival> arrivals;
  for (std::uint64_t k = 0; k < net.packets; ++k) {
    const auto extra = net.extra_delay_us(k);
    if (!extra) continue;
    const auto sent = start_us + static_cast<std::int64_t>(static_cast<double>(k) * net.send_period_us);
    for (int c = 0; c < net.copies; ++c) arrivals.push_back({sent + net.base_delay_us + *extra + c, k});
  }
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const auto& a, const auto& b) { return a.at_us < b.at_us; });

  std::vector<Render> renders;
  std::vector<float> out(480);
  std::size_t next = 0;
  for (std::int64_t t = start_us; t < start_us + duration_us; t += frame_us) {
    for (; next < arrivals.size() && arrivals[next].at_us <= t; ++next) {
      const std::uint64_t k = arrivals[next].sequence;
      buffer.insert(tone.packet(net.first_sequence + k, arrivals[next].at_us, net.terminator(k)));
    }
    const bool playing = buffer.render(out, t, !audible_at || audible_at(t));
    double sum = 0;
    for (const float s : out) sum += static_cast<double>(s) * s;
    renders.push_back({t, playing, std::sqrt(sum / 480.0), buffer.depth_samples() / 48.0, buffer.target_samples() / 48.0});
  }
  return renders;
}

// Renders while playing whose level fell below a tenth of the tone's: audible gaps.
int gaps(const std::vector<Render>& renders, std::int64_t from_us, std::int64_t to_us) {
  int count = 0;
  for (const Render& r : renders) {
    if (r.at_us >= from_us && r.at_us < to_us && r.rms < 0.1 * tone_rms) ++count;
  }
  return count;
}

// The silent stretches while playing (runs of renders below a tenth of the tone's level): how
// many lasted 20 ms or more, and the longest, in ms.
struct Silences {
  int at_least_20ms = 0;
  std::int64_t longest_ms = 0;
};
Silences silences(const std::vector<Render>& renders, std::int64_t from_us) {
  Silences found;
  std::int64_t run = 0;
  for (const Render& r : renders) {
    if (r.at_us < from_us) continue;
    if (r.rms < 0.1 * tone_rms) {
      run += frame_us / 1000;
      continue;
    }
    if (run >= 20) ++found.at_least_20ms;
    found.longest_ms = std::max(found.longest_ms, run);
    run = 0;
  }
  return found;
}

// Gilbert-Elliott loss: packets go missing in bursts of `mean_burst` on average, `rate` of
// them in all.
std::function<std::optional<std::int64_t>(std::uint64_t)> bursty_loss(double rate, double mean_burst,
                                                                      std::uint64_t packets, unsigned seed) {
  std::mt19937 random(seed);
  std::bernoulli_distribution leave_burst(1.0 / mean_burst);
  std::bernoulli_distribution enter_burst(rate / (1.0 - rate) / mean_burst);
  auto lost = std::make_shared<std::vector<bool>>(packets);
  bool in_burst = false;
  for (std::uint64_t k = 0; k < packets; ++k) {
    in_burst = in_burst ? !leave_burst(random) : enter_burst(random);
    (*lost)[k] = in_burst;
  }
  return [lost](std::uint64_t k) { return (*lost)[k] ? std::nullopt : std::optional<std::int64_t>(0); };
}

double worst_excess_ms(const std::vector<Render>& renders, std::int64_t from_us) {
  double worst = -1e9;
  for (const Render& r : renders) {
    if (r.at_us >= from_us && r.playing) worst = std::max(worst, r.depth_ms - r.target_ms);
  }
  return worst;
}

std::function<std::optional<std::int64_t>(std::uint64_t)> lose(std::uint64_t from, std::uint64_t to) {
  return [=](std::uint64_t k) { return k >= from && k < to ? std::nullopt : std::optional<std::int64_t>(0); };
}

TEST(JitterBuffer, CleanStreamPlaysEverythingAndTheTargetSinksToTwentyMilliseconds) {
  JitterBuffer buffer;
  const auto renders = simulate(buffer, Network{.packets = 1000}, 10'000'000);
  EXPECT_EQ(buffer.counters().concealed, 0u);
  EXPECT_EQ(buffer.counters().late_dropped, 0u);
  EXPECT_EQ(buffer.counters().underruns, 0u);
  EXPECT_EQ(gaps(renders, 100'000, 9'900'000), 0);
  // It started at 60 ms and came down within seconds; the delay followed it.
  EXPECT_NEAR(renders[5].target_ms, 60.0, 1.0);
  const Render& late = renders[800];
  EXPECT_LE(late.target_ms, 20.5);
  EXPECT_LE(late.depth_ms, late.target_ms + 12.0);
}

// Out of hearing (range, cell, volume) a speaker is not decoded, yet runs on time as one
// heard: the same phases, counters and (but for where the seams that shed a backlog fall,
// which depends on the sound) delay, so the moment they are heard again they play at the
// right place and at full level.
TEST(JitterBuffer, ASpeakerNobodyHearsKeepsTimeAndIsHeardWholeAgain) {
  Network net{.packets = 600};
  net.extra_delay_us = [](std::uint64_t k) -> std::optional<std::int64_t> {
    if (k >= 250 && k < 254) return std::nullopt;  // lost while unheard
    return static_cast<std::int64_t>((k * 7919) % 5) * 1000;
  };
  const auto unheard = [](std::int64_t t) { return t < 1'000'000 || t >= 4'000'000; };
  JitterBuffer heard, partly;
  const auto reference = simulate(heard, net, 6'500'000);
  const auto renders = simulate(partly, net, 6'500'000, 0, plain_tone(), unheard);
  ASSERT_EQ(renders.size(), reference.size());
  for (std::size_t i = 0; i < renders.size(); ++i) {
    SCOPED_TRACE(renders[i].at_us);
    // (The end of the stream may come a render apart: the fade-out counts from the depth.)
    if (renders[i].at_us < 6'000'000) {
      EXPECT_EQ(renders[i].playing, reference[i].playing);
    }
    EXPECT_NEAR(renders[i].target_ms, reference[i].target_ms, 1.0);
    EXPECT_NEAR(renders[i].depth_ms, reference[i].depth_ms, 10.0);
    if (!unheard(renders[i].at_us)) {
      EXPECT_EQ(renders[i].rms, 0.0);
    } else if (renders[i].at_us >= 4'030'000 && renders[i].at_us < 5'900'000) {
      // Heard again: after the first frame, the tone at full level.
      EXPECT_NEAR(renders[i].rms, tone_rms, tone_rms * 0.15);
    }
  }
  EXPECT_EQ(partly.counters().concealed, heard.counters().concealed);
  EXPECT_EQ(partly.counters().underruns, heard.counters().underruns);
}

TEST(JitterBuffer, ScriptedNetworks) {
  struct Case {
    const char* name;
    Network net;
    std::uint32_t concealed, late_dropped, min_reordered;
    int max_gaps;
  };
  const std::vector<Case> cases = {
      {"reordered pairs within the window",
       Network{.extra_delay_us = [](std::uint64_t k) { return std::optional<std::int64_t>(k % 2 == 0 ? 15000 : 0); }},
       0, 0, 100, 0},
      {"one packet 500 ms late", Network{.extra_delay_us = [](std::uint64_t k) {
         return std::optional<std::int64_t>(k == 300 ? 500000 : 0);
       }},
       1, 1, 0, 0},
      {"every packet twice", Network{.copies = 2}, 0, 0, 0, 0},
      {"one packet lost", Network{.extra_delay_us = lose(300, 301)}, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    JitterBuffer buffer;
    const auto renders = simulate(buffer, c.net, 4'800'000);
    EXPECT_EQ(buffer.counters().concealed, c.concealed) << c.name;
    EXPECT_EQ(buffer.counters().late_dropped, c.late_dropped) << c.name;
    EXPECT_GE(buffer.counters().reordered, c.min_reordered) << c.name;
    EXPECT_EQ(buffer.counters().underruns, 0u) << c.name;
    EXPECT_LE(gaps(renders, 100'000, 4'800'000), c.max_gaps) << c.name;
  }
}

// A lost frame is made up once: concealment played while waiting for it stands in for it, and
// the next packet's redundancy rebuilds the last of a burst. Thirty seconds of speech with
// 15 % of packets lost in bursts of three on average, and with 5 % lost one by one.
TEST(JitterBuffer, LossIsMadeUpOnceAndLeavesNoLongSilences) {
  const ToneSpeaker voice = ToneSpeaker::vowel(tone_rms);
  const ToneSpeaker without_redundancy = ToneSpeaker::vowel(tone_rms, 0);
  struct Case {
    const char* name;
    double rate, mean_burst;
    const ToneSpeaker& tone;
    int max_silences;
    std::int64_t max_silence_ms;
  };
  const Case cases[] = {
      {"15 % in bursts, with redundancy", 0.15, 3.0, voice, 10, 100},
      {"15 % in bursts, without redundancy", 0.15, 3.0, without_redundancy, 5, 70},
      {"5 % one by one, with redundancy", 0.05, 1.0, voice, 0, 10},
  };
  for (const Case& c : cases) {
    for (const unsigned seed : {1u, 2u, 3u}) {
      JitterBuffer buffer;
      const Network net{.packets = 3000, .extra_delay_us = bursty_loss(c.rate, c.mean_burst, 3000, seed)};
      const auto renders = simulate(buffer, net, 30'000'000, 0, c.tone);
      const Silences found = silences(renders, 500'000);
      EXPECT_LE(found.at_least_20ms, c.max_silences) << c.name << " seed " << seed;
      EXPECT_LE(found.longest_ms, c.max_silence_ms) << c.name << " seed " << seed;
    }
  }
}

// When the path's delay steps (a new route, Wi-Fi roaming, voice moving to the TCP tunnel),
// talk bursts play at the new delay plus the usual margin within three seconds: not at the
// old one (too early: gaps) nor at what the step made the buffer fear (too late). The sender
// talks 1.5 s and pauses 0.5 s, over and over, ending each burst with its terminator.
TEST(JitterBuffer, BurstsPlayAtTheNewDelayWithinSecondsOfAStep) {
  constexpr std::uint64_t cycle = 200, talk = 150;
  struct Case {
    const char* name;
    std::int64_t before_us, after_us;
    std::uint64_t step_at;  // the first packet that takes the new delay
  };
  const Case cases[] = {
      {"+100 ms mid-speech", 0, 100'000, 1070},      {"+300 ms mid-speech", 0, 300'000, 1070},
      {"-100 ms mid-speech", 100'000, 0, 1070},      {"-300 ms mid-speech", 300'000, 0, 1070},
      {"+100 ms between bursts", 0, 100'000, 1160}, {"-100 ms between bursts", 100'000, 0, 1160},
  };
  for (const Case& c : cases) {
    JitterBuffer buffer;
    Network net{.packets = 3000,
                .extra_delay_us = [&](std::uint64_t k) -> std::optional<std::int64_t> {
                  if (k % cycle >= talk) return std::nullopt;
                  return k >= c.step_at ? c.after_us : c.before_us;
                },
                .terminator = [&](std::uint64_t k) { return k % cycle == talk - 1; }};
    const auto renders = simulate(buffer, net, 30'000'000);
    const std::int64_t settled_us = static_cast<std::int64_t>(c.step_at) * frame_us + 3'000'000;
    int bursts = 0;
    for (std::uint64_t first = 0; first < net.packets; first += cycle) {
      const std::int64_t sent_us = static_cast<std::int64_t>(first) * frame_us;
      if (sent_us < settled_us) continue;
      // The first frame of the burst plays at the first render that plays after it was sent.
      const auto start = std::find_if(renders.begin(), renders.end(),
                                      [&](const Render& r) { return r.at_us >= sent_us && r.playing; });
      ASSERT_NE(start, renders.end()) << c.name;
      const double late_ms = static_cast<double>(start->at_us - sent_us - net.base_delay_us - c.after_us) / 1000.0;
      EXPECT_LE(late_ms, 40.0) << c.name << ", burst sent at " << sent_us / 1000 << " ms";
      EXPECT_GE(late_ms, 0.0) << c.name << ", burst sent at " << sent_us / 1000 << " ms";
      ++bursts;
    }
    EXPECT_GE(bursts, 6) << c.name;
  }
}

TEST(JitterBuffer, ALongLossFadesOutEndsTheSpeakerAndTheRestStartsAfresh) {
  JitterBuffer buffer;
  const auto renders = simulate(buffer, Network{.extra_delay_us = lose(200, 240)}, 4'800'000);
  // Concealment fades within 100 ms, then the speaker is silent instead of buzzing on.
  const std::int64_t gap_start = 200 * frame_us;
  bool ended = false;
  for (const Render& r : renders) {
    if (r.at_us >= gap_start + 150'000 && r.at_us < gap_start + 350'000) {
      EXPECT_LT(r.rms, 0.01) << r.at_us;
      ended = ended || !r.playing;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_LE(buffer.counters().concealed, 12u);
  EXPECT_EQ(gaps(renders, gap_start + 600'000, 4'800'000), 0);  // the rest plays again
}

TEST(JitterBuffer, AStallReleasedAtOnceIsShedWithinTwoSeconds) {
  JitterBuffer buffer;
  // Packets 300..339 are held and arrive together with packet 340.
  Network net{.packets = 1000, .extra_delay_us = [](std::uint64_t k) {
                return std::optional<std::int64_t>(k >= 300 && k < 340 ? (340 - static_cast<std::int64_t>(k)) * frame_us : 0);
              }};
  const auto renders = simulate(buffer, net, 9'000'000);
  const std::int64_t release = 340 * frame_us + net.base_delay_us;
  EXPECT_LE(worst_excess_ms(renders, release + 2'000'000), 20.0);
  EXPECT_GT(buffer.counters().backlog_removed, 0u);
}

// A busy machine holds up one of the bridge's own threads for 150 ms every 2 s, on a clean
// network: the network side (its packets, stamped by the kernel when they came, are handed
// over together when it runs again) or the playback thread (no render; then the device, having
// run dry, takes its whole buffer back to back: three renders, as WASAPI's 30 ms). Neither is network jitter: the target follows the
// network as on an undisturbed run. What a held-up playback thread missed is past and goes at
// once; packets the network side held are a backlog like a network stall's, shed within a second.
TEST(JitterBuffer, HoldUpsOfTheBridgesOwnThreadsAreNotTakenForJitterNorKeptAsDelay) {
  enum class Held { nothing, network_side, playback };
  constexpr std::int64_t period_us = 2'000'000, hold_from_us = 500'000, hold_us = 150'000;
  const auto run = [](Held who) {
    const auto held = [who](std::int64_t t) {
      return who != Held::nothing && t % period_us >= hold_from_us && t % period_us < hold_from_us + hold_us;
    };
    JitterBuffer buffer;
    std::vector<float> out(480);
    std::vector<Render> renders;
    std::vector<ReceivedFrame> waiting;
    std::uint64_t sent = 0;
    for (std::int64_t t = 0; t < 12'000'000; t += frame_us) {
      for (; static_cast<std::int64_t>(sent) * frame_us + 5000 <= t; ++sent) {
        waiting.push_back(plain_tone().packet(sent, static_cast<std::int64_t>(sent) * frame_us + 5000));
      }
      if (who != Held::network_side || !held(t)) {
        for (const ReceivedFrame& frame : waiting) buffer.insert(frame);
        waiting.clear();
      }
      if (who == Held::playback && held(t)) continue;
      const int takes = who == Held::playback && held(t - frame_us) ? 3 : 1;
      for (int take = 0; take < takes; ++take) {
        const bool playing = buffer.render(out, t);
        renders.push_back({t, playing, 0.0, buffer.depth_samples() / 48.0, buffer.target_samples() / 48.0});
      }
    }
    EXPECT_EQ(buffer.counters().concealed, 0u) << "a frame missing when the device caught up";
    return renders;
  };
  std::map<std::int64_t, double> undisturbed_target;
  for (const Render& r : run(Held::nothing)) undisturbed_target[r.at_us] = r.target_ms;

  for (const Held who : {Held::network_side, Held::playback}) {
    SCOPED_TRACE(who == Held::playback ? "the playback thread held up" : "the network side held up");
    int too_deep = 0;
    for (const Render& r : run(who)) {
      if (r.at_us < period_us) continue;
      EXPECT_NEAR(r.target_ms, undisturbed_target[r.at_us], 5.0) << r.at_us;
      const std::int64_t since_hold = r.at_us % period_us - (hold_from_us + hold_us);
      const bool settled = who == Held::playback ? since_hold >= 0 : since_hold >= 1'000'000;
      if (settled && r.depth_ms > r.target_ms + 20.0) ++too_deep;
    }
    EXPECT_EQ(too_deep, 0);
  }
}

TEST(JitterBuffer, ClockDriftForTenMinutesKeepsTheDelayWithoutAnUnderrunStorm) {
  for (const double ppm : {300.0, -300.0}) {
    JitterBuffer buffer;
    Network net{.packets = 60'000, .send_period_us = frame_us * (1.0 + ppm * 1e-6)};
    const auto renders = simulate(buffer, net, 599'000'000);
    EXPECT_LE(worst_excess_ms(renders, 10'000'000), 20.0) << ppm;
    // A slow sender drains 10 ms every 33 s; at a 20 ms delay there is too little speech
    // in hand to lengthen, so one concealed frame per step makes it up (counted, but no gap).
    EXPECT_LE(buffer.counters().underruns, ppm > 0 ? 20u : 1u) << ppm;
    EXPECT_LE(gaps(renders, 100'000, 590'000'000), 3) << ppm;
  }
}

TEST(JitterBuffer, TheTargetRisesUnderJitterAndKeepsTheToneWhole) {
  std::mt19937 random(7);
  std::vector<std::int64_t> jitter(3000);
  for (auto& j : jitter) j = std::uniform_int_distribution<std::int64_t>(0, 30000)(random);
  JitterBuffer buffer;
  Network net{.packets = 3000, .extra_delay_us = [&](std::uint64_t k) { return std::optional<std::int64_t>(jitter[k]); }};
  const auto renders = simulate(buffer, net, 29'000'000);
  EXPECT_GE(renders[500].target_ms, 35.0);  // within 5 s
  EXPECT_LE(renders[2500].target_ms, 70.0);
  EXPECT_LE(gaps(renders, 5'000'000, 29'000'000), 5);
}

// The target is capped at 300 ms, but never below its floor: a device that takes 384 ms at
// once (rendered, as the mix does, in blocks the buffer takes, all at the same moment) keeps
// that take and 10 ms, and a frame or two more while packets get lost, whatever the jitter;
// a device that takes 10 ms at once stops at 300 ms however late and lost its packets are.
TEST(JitterBuffer, TheTargetStaysWithinItsCeilingForWhatTheDeviceTakesAtOnce) {
  struct Case {
    const char* name;
    std::size_t take;          // samples the device takes at once
    std::uint64_t lose_every;  // one packet in so many is lost; 0: none
    std::int64_t max_late_us;  // each packet is up to this much late, at random
    double settled_ms;         // the target over the last five seconds
  };
  const Case cases[] = {
      {"384 ms takes, nothing lost", 18432, 0, 0, 394.0},
      {"384 ms takes, 3 % lost", 18432, 33, 0, 404.0},
      {"384 ms takes, 14 % lost, up to 250 ms late", 18432, 7, 250'000, 414.0},
      {"10 ms takes, 14 % lost, up to 400 ms late", 480, 7, 400'000, 300.0},
  };
  constexpr std::uint64_t packets = 2000;
  constexpr std::int64_t settled_from_us = 15'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(11);
    std::uniform_int_distribution<std::int64_t> late(0, c.max_late_us);
    std::vector<std::pair<std::int64_t, std::uint64_t>> arrivals;  // when, which
    for (std::uint64_t k = 0; k < packets; ++k) {
      if (c.lose_every > 0 && k % c.lose_every == c.lose_every - 1) continue;
      arrivals.emplace_back(static_cast<std::int64_t>(k) * frame_us + 5000 + late(random), k);
    }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    JitterBuffer buffer;
    std::vector<float> block(JitterBuffer::max_render);
    const auto every_us = static_cast<std::int64_t>(c.take) * 1000 / 48;
    const double ceiling_ms = static_cast<double>(JitterBuffer::target_ceiling(c.take)) / 48.0;
    double highest_ms = 0;
    std::size_t next = 0;
    for (std::int64_t t = 0; t < static_cast<std::int64_t>(packets) * frame_us; t += every_us) {
      for (; next < arrivals.size() && arrivals[next].first <= t; ++next) {
        buffer.insert(plain_tone().packet(arrivals[next].second, arrivals[next].first));
      }
      for (std::size_t done = 0; done < c.take; done += block.size()) {
        buffer.render(std::span(block).first(std::min(block.size(), c.take - done)), t);
      }
      const double target_ms = static_cast<double>(buffer.target_samples()) / 48.0;
      highest_ms = std::max(highest_ms, target_ms);
      if (t >= settled_from_us) {
        EXPECT_NEAR(target_ms, c.settled_ms, 0.5) << t;
      }
    }
    EXPECT_LE(highest_ms, ceiling_ms);
  }
}

TEST(JitterBuffer, EveryBurstWaitsForTheTargetAgain) {
  for (const bool flagged : {false, true}) {
    JitterBuffer buffer;
    // Two bursts of one second with a second of silence between; the sender's sequence
    // numbers go on across the silence, as ours do.
    Network net{.packets = 300,
                .extra_delay_us = [](std::uint64_t k) { return k >= 100 && k < 200 ? std::nullopt : std::optional<std::int64_t>(0); },
                .terminator = [flagged](std::uint64_t k) { return flagged && k == 99; }};
    const auto renders = simulate(buffer, net, 3'500'000);
    const std::size_t second_burst = 200;  // its first packet arrives just before this render
    EXPECT_FALSE(renders[second_burst + 1].playing) << flagged;  // primes first
    EXPECT_TRUE(renders[second_burst + 8].playing) << flagged;
    EXPECT_EQ(gaps(renders, (second_burst + 8) * frame_us, 2'950'000), 0) << flagged;
    // A flagged end stops at once; an unflagged one ran out once and was concealed.
    EXPECT_EQ(buffer.counters().underruns, flagged ? 1u : 2u) << flagged;
    // Silent between the bursts: the flagged end at once, the other after its concealment faded.
    for (std::size_t r = flagged ? 108 : 125; r < 190; ++r) EXPECT_FALSE(renders[r].playing) << r << " " << flagged;
  }
}

}  // namespace
}  // namespace vorna::audio
