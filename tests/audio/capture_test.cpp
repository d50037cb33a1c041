// The capture callback: sample conversions, downmix, input gain, the level meter and the
// mutes, long buffers in pieces, and neither a full queue nor a busy settings lock that
// makes it wait.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>

#include "audio/send/capture.h"
#include "state/bridge_state.h"

namespace vorna::audio {
namespace {

// The expected values pin three rules of to_i16: unsigned samples are shifted by 32768, floats are
// scaled by 32767 and cut towards zero, and whatever leaves the 16-bit range is clamped.
TEST(CaptureConversion, SampleCases) {
  EXPECT_EQ(to_i16(std::int16_t{-123}), -123);
  // Unsigned samples have their silence at 32768, so 0 maps to -32768 and 32768 maps to 0.
  EXPECT_EQ(to_i16(std::uint16_t{0}), -32768);
  EXPECT_EQ(to_i16(std::uint16_t{65535}), 32767);
  EXPECT_EQ(to_i16(std::uint16_t{32768}), 0);
  struct FloatCase {
    float in;
    std::int16_t out;
  };
  // 0.5 scales to 16383.5 and is cut to 16383; -0.5 becomes -16383, where rounding down would give
  // -16384. Only the clamp reaches -32768: -2.0 does, while -1.0 stops at -32767.
  for (const auto& c : {FloatCase{1.5f, 32767}, FloatCase{-2.0f, -32768}, FloatCase{1.0f, 32767},
                        FloatCase{-1.0f, -32767}, FloatCase{0.5f, 16383}, FloatCase{-0.5f, -16383}}) {
    EXPECT_EQ(to_i16(c.in), c.out) << c.in;
  }
}

TEST(CaptureConversion, Downmix) {
  struct Case {
    std::vector<std::int16_t> in;
    std::uint16_t channels;
    std::vector<std::int16_t> out;
  };
  // Sums are divided with truncation towards zero: 4001 / 2 gives 2000 and -11 / 2 gives -5. Two
  // samples of 32767 add up to 65534, so the sum has to be held in more than 16 bits.
  const Case cases[] = {
      {{1000, 3001, -5, -6}, 2, {2000, -5}},
      {{3, 3, 3, 6, 6, 6, 7}, 3, {3, 6, 2}},  // the short last group is still divided by 3
      {{32767, 32767, -32768, -32768}, 2, {32767, -32768}},
      {{5, -7}, 1, {5, -7}},
  };
  for (const Case& c : cases) {
    std::vector<std::int16_t> samples = c.in;
    // downmix writes the mono samples over the front of its input and returns how many there are.
    // The resize drops the old samples behind them: seven samples in three channels leave three.
    samples.resize(downmix(samples, c.channels));
    EXPECT_EQ(samples, c.out) << c.channels << " channels";
  }
}

// The test and the callback share the settings, the meter and the queue: a test changes the
// settings, calls the callback as the device would, then reads the meter and drains the queue.
class CaptureCallbackTest : public ::testing::Test {
 protected:
  base::Shared<state::AudioSettings> settings = base::make_shared_guarded(state::AudioSettings{});
  std::shared_ptr<std::atomic<std::uint32_t>> level = std::make_shared<std::atomic<std::uint32_t>>(77);
  CaptureSender sender = CaptureSender::make_queue();

  // Muted input queues no audio, so each test starts unmuted whatever AudioSettings holds by
  // default.
  CaptureCallbackTest() { settings->with([](auto& s) { s.mute_input = false; }); }

  // Each call gives a callback with fresh state of its own. The fixture keeps its own sender, so
  // the queue stays open when a callback goes away.
  CaptureCallback callback(std::uint16_t channels, std::uint32_t rate = 48000) {
    return CaptureCallback(CaptureEnvironment{settings, level, sender, channels, rate});
  }
  // Never blocks: it takes chunks until try_receive finds none, which also leaves the queue empty
  // for the next step of a test.
  std::vector<CaptureChunk> drain() {
    std::vector<CaptureChunk> chunks;
    while (sender.queue()->try_receive([&](const CaptureChunk& chunk) { chunks.push_back(chunk); })) {
    }
    return chunks;
  }
  static std::vector<std::int16_t> samples_of(const CaptureChunk& chunk) {
    return {chunk.samples().begin(), chunk.samples().end()};
  }
};

TEST_F(CaptureCallbackTest, ConvertsDownmixesAndQueuesWithTheStreamRate) {
  // The rate differs from the helper's default of 48000, so the check below shows that it is
  // carried through to the chunk.
  auto stereo_u16 = callback(2, 44100);
  const std::vector<std::uint16_t> buffer = {32768 + 1000, 32768 + 3001, 32768 - 5, 32768 - 6};
  stereo_u16(backend::InputBuffer(std::span<const std::uint16_t>(buffer)));
  auto chunks = drain();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].sample_rate, 44100u);
  EXPECT_EQ(samples_of(chunks[0]), (std::vector<std::int16_t>{2000, -5}));
}

TEST_F(CaptureCallbackTest, InputGainOnlyBeyondTheThreshold) {
  struct Case {
    float gain;
    std::vector<float> in;
    std::vector<std::int16_t> out;
  };
  // A gain of 1.0005 would turn 16383 into 16391, so the unchanged result shows that it is
  // skipped. Gain works on converted samples: 0.25 becomes 8191 and doubles to 16382, while
  // doubling the float first would give 16383. 0.75 doubles to 49150 and is clamped.
  const Case cases[] = {
      {1.0005f, {0.5f, -0.25f}, {16383, -8191}},
      {2.0f, {0.25f, 0.75f, -0.75f}, {16382, 32767, -32768}},
      {0.5f, {0.5f}, {8191}},
  };
  for (const Case& c : cases) {
    settings->with([&](auto& s) { s.gain_input = c.gain; });
    auto mono = callback(1);
    mono(backend::InputBuffer(std::span<const float>(c.in)));
    auto chunks = drain();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(samples_of(chunks[0]), c.out) << c.gain;
  }
}

TEST_F(CaptureCallbackTest, LevelMeterIsTakenEvenWhileMuted) {
  struct Case {
    const char* what;
    std::vector<std::int16_t> in;
    bool mute_input, hard_mute;
    std::uint32_t level;
    bool queued;
  };
  // The meter counts thousandths of full scale, with 32768 as full scale.
  const std::vector<std::int16_t> square = {32767, -32768, 32767, -32768};
  const Case cases[] = {
      {"digital silence", {0, 0, 0, 0}, false, false, 0, true},
      // 32767 is one step short of full scale, so the RMS is 0.99998 and truncates to 999.
      {"full-scale square", square, false, false, 999, true},
      {"most negative constant", {-32768, -32768}, false, false, 1000, true},
      {"half-scale square", {16384, -16384}, false, false, 500, true},
      {"muted", square, true, false, 999, false},
      {"hard-muted", {16384, -16384}, false, true, 500, false},
  };
  for (const Case& c : cases) {
    settings->with([&](auto& s) {
      s.mute_input = c.mute_input;
      s.hard_mute = c.hard_mute;
    });
    // No level can be 12345, since full scale is 1000; if the callback did not write the meter, it
    // would show, even in the silent case that expects 0.
    level->store(12345);
    // A new callback for each case has no burst behind it, so the muted cases queue nothing at
    // all. One reused after an unmuted case would queue a burst-end marker.
    auto mono = callback(1);
    mono(backend::InputBuffer(std::span<const std::int16_t>(c.in)));
    EXPECT_EQ(level->load(), c.level) << c.what;
    EXPECT_EQ(drain().size(), c.queued ? 1u : 0u) << c.what;
  }
  level->store(42);
  auto mono = callback(1);
  mono(backend::InputBuffer(std::span<const std::int16_t>()));
  EXPECT_EQ(level->load(), 42u) << "an empty buffer leaves the meter alone";
}

TEST_F(CaptureCallbackTest, MutingPutsOneBurstEndMarkerAfterTheBurst) {
  auto mono = callback(1);
  const std::vector<std::int16_t> buffer = {100, 200};
  // Sends one buffer through the same callback with the given mute and returns the kinds of chunk
  // it queued. The callback must live across the steps, as it remembers whether a burst is under
  // way.
  const auto step = [&](bool muted) {
    settings->with([&](auto& s) { s.mute_input = muted; });
    mono(backend::InputBuffer(std::span<const std::int16_t>(buffer)));
    std::vector<bool> kinds;  // true: a burst-end marker
    for (const CaptureChunk& chunk : drain()) kinds.push_back(chunk.burst_end);
    return kinds;
  };
  EXPECT_EQ(step(false), std::vector<bool>{false});
  EXPECT_EQ(step(true), std::vector<bool>{true});  // the burst ended
  EXPECT_EQ(step(true), std::vector<bool>{});      // said once
  // Audio after the mute starts a new burst, so the next mute is marked again.
  EXPECT_EQ(step(false), std::vector<bool>{false});
  EXPECT_EQ(step(true), std::vector<bool>{true});
}

TEST_F(CaptureCallbackTest, FullQueueDropsWithoutWaitingAndClosedQueueToo) {
  auto mono = callback(1);
  const std::vector<std::int16_t> buffer(480, 1000);
  // Each buffer of 480 samples fits in one chunk, so of 200 calls the first 64 fill the queue and
  // the other 136 are dropped.
  for (int i = 0; i < 200; ++i) mono(backend::InputBuffer(std::span<const std::int16_t>(buffer)));
  EXPECT_EQ(drain().size(), capture_queue_capacity);
  // Drained places are free again: chunks flow again.
  mono(backend::InputBuffer(std::span<const std::int16_t>(buffer)));
  EXPECT_EQ(drain().size(), 1u);

  sender.queue()->close();
  mono(backend::InputBuffer(std::span<const std::int16_t>(buffer)));
  EXPECT_EQ(level->load(), 30u);  // 1000 / 32768 of full scale, still metered
}

// A buffer longer than a chunk (a device that delivers seldom) is worked through in pieces:
// nothing is lost, the three channels are averaged across the piece boundaries, and the
// meter covers the whole buffer.
TEST_F(CaptureCallbackTest, LongBuffersGoInPiecesAndAreMeteredWhole) {
  auto three = callback(3);
  // 2500 frames make pieces of 1024, 1024 and 452. Pieces are counted in frames: 1024 is no
  // multiple of 3, so cutting the raw samples there would split a frame between two pieces.
  constexpr std::size_t frames = 2500;
  std::vector<std::int16_t> buffer(frames * 3);
  std::vector<std::int16_t> expected(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    // A ramp from -1000 to 999 that starts over after 2000 frames. All three channels carry the
    // same value, so the average must return it exactly, and a lost or shifted frame shows.
    const auto value = static_cast<std::int16_t>(i % 2000 - 1000);
    buffer[3 * i] = buffer[3 * i + 1] = buffer[3 * i + 2] = value;
    expected[i] = value;
  }
  three(backend::InputBuffer(std::span<const std::int16_t>(buffer)));
  std::vector<std::uint32_t> sizes;
  std::vector<std::int16_t> received;
  for (const CaptureChunk& chunk : drain()) {
    sizes.push_back(chunk.size);
    received.insert(received.end(), chunk.samples().begin(), chunk.samples().end());
  }
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{1024, 1024, 452}));
  EXPECT_EQ(received, expected);
  // The last piece alone runs from -952 to -501 and has another level than the whole buffer.
  EXPECT_EQ(level->load(), level_of(expected));
}

// Another thread holding the settings lock (an API call mid-update) never holds up the
// device's thread: that buffer keeps the mute and gain read before.
TEST_F(CaptureCallbackTest, BusySettingsLockKeepsTheLastValuesWithoutWaiting) {
  auto mono = callback(1);
  const std::vector<std::int16_t> buffer = {100, 200};
  // Lets the callback read the settings once while the lock is free; these unmuted values are the
  // ones it falls back on below.
  mono(backend::InputBuffer(std::span<const std::int16_t>(buffer)));
  EXPECT_EQ(drain().size(), 1u);
  {
    auto held = settings->lock();
    // This thread already holds the lock, so the value is reached through value_locked() and not
    // through with(), which takes the lock itself.
    settings->value_locked().mute_input = true;
    // The callback runs on another thread while this one keeps the lock, so it really finds the
    // lock taken.
    auto device = std::async(std::launch::async, [&] { mono(backend::InputBuffer(std::span<const std::int16_t>(buffer))); });
    ASSERT_EQ(device.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_EQ(drain().size(), 1u) << "still unmuted as last read";
  mono(backend::InputBuffer(std::span<const std::int16_t>(buffer)));
  const auto chunks = drain();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].burst_end) << "the mute is seen once the lock is free";
}

TEST(CaptureSender, QueueClosesWhenTheLastProducerGoes) {
  // The optionals let the test end each sender at a chosen moment. The queue pointer taken next
  // keeps the queue alive to be asked after both are gone.
  auto first = std::make_optional(CaptureSender::make_queue());
  auto queue = first->queue();
  // A copied sender counts as a producer of its own, so ending the first one must not close the
  // queue.
  auto second = std::make_optional(*first);
  first.reset();
  EXPECT_TRUE(queue->is_open());
  second.reset();
  EXPECT_FALSE(queue->is_open());
}

}  // namespace
}  // namespace vorna::audio
