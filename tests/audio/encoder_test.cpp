// The encoder side: 480-sample framing without losing or repeating a sample, converter
// swaps when the device rate changes, the queue limits, every way it ends, and an Opus round
// trip through the intake.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "state/bridge_state.h"
#include "log_capture.h"
#include "signal_analysis.h"
#include "audio/send/capture.h"
#include "audio/send/encoder_task.h"
#include "audio/receive/voice_intake.h"

namespace vorna::audio {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;

CaptureChunk make_chunk(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  CaptureChunk chunk{};
  std::copy(samples.begin(), samples.end(), chunk.buffer.begin());
  chunk.size = static_cast<std::uint32_t>(samples.size());
  chunk.sample_rate = rate;
  return chunk;
}

// Polls until done() holds, for at most ten seconds.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<std::int16_t> counting(std::size_t from, std::size_t count) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>((from + i) % 30000);
  return samples;
}

TEST(FrameAssembler, ChunksOf441LoseAndRepeatNothing) {
  FrameAssembler assembler;
  std::array<std::int16_t, 480> frame{};
  std::vector<std::int16_t> out;
  const std::size_t expected_left[] = {441, 402, 363, 324};
  for (std::size_t chunk = 0; chunk < 200; ++chunk) {
    assembler.accept(make_chunk(counting(chunk * 441, 441), 48000));
    std::size_t frames = 0;
    while (assembler.next_frame(frame)) {
      out.insert(out.end(), frame.begin(), frame.end());
      ++frames;
    }
    if (chunk < 4) {
      EXPECT_EQ(frames, chunk == 0 ? 0u : 1u) << chunk;
      EXPECT_EQ(assembler.buffered(), expected_left[chunk]) << chunk;
    }
  }
  EXPECT_FALSE(assembler.resampler().has_value());
  EXPECT_EQ(out.size() + assembler.buffered(), 200u * 441u);
  EXPECT_EQ(out, counting(0, out.size()));
}

TEST(FrameAssembler, DeviceRateChangesKeepTheAccumulatorAndRebuildTheConverter) {
  testing::LogCapture log;
  FrameAssembler assembler;
  std::array<std::int16_t, 480> frame{};

  assembler.accept(make_chunk(counting(0, 780), 48000));
  ASSERT_TRUE(assembler.next_frame(frame));
  EXPECT_EQ(assembler.buffered(), 300u);  // left over from the 48 kHz device

  assembler.accept(make_chunk(std::vector<std::int16_t>(100, 0), 44100));
  ASSERT_TRUE(assembler.resampler().has_value());
  EXPECT_EQ(assembler.resampler()->input_rate(), 44100u);
  EXPECT_EQ(assembler.buffered(), 300u);  // still under one converter block (2.5 ms)
  // A device buffer of 10 ms comes out at once but for the last block's rest and the
  // filter's half width (64 taps): the converter adds no more than that to the delay.
  assembler.accept(make_chunk(std::vector<std::int16_t>(341, 0), 44100));
  EXPECT_GE(assembler.buffered(), 300u + (441 - 110 - 64) * 48000 / 44100);
  assembler.accept(make_chunk(std::vector<std::int16_t>(700, 0), 44100));
  ASSERT_TRUE(assembler.next_frame(frame));
  // The next frame continues from the leftover samples.
  EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 300, counting(480, 300).begin()));

  assembler.accept(make_chunk(std::vector<std::int16_t>(100, 0), 16000));
  EXPECT_EQ(assembler.resampler()->input_rate(), 16000u);
  // The 44.1 kHz leftovers were discarded: only what the new rate's blocks left over waits.
  EXPECT_EQ(assembler.resampler()->pending(), 100u % UpResampler::block_frames(16000));

  const std::size_t before = assembler.buffered();
  assembler.accept(make_chunk(std::vector<std::int16_t>(1000, 0), 0));
  EXPECT_EQ(assembler.buffered(), before);
  EXPECT_NE(log.text().find("warning: [audio] no resampler 0->48k: UpResampler: "), std::string::npos) << log.text();
}

// The encoder on its own thread, as a session runs it, with a sink that keeps every frame
// (or, once closed, says nobody takes frames any more).
struct EncoderRig {
  std::optional<CaptureSender> sender = CaptureSender::make_queue();
  std::shared_ptr<CaptureQueue> capture = sender->queue();
  std::atomic<bool> sink_closed{false};
  std::promise<void> ended;
  std::future<void> ended_future = ended.get_future();
  std::mutex frames_mutex;
  std::vector<EncodedVoice> frames_taken;
  std::optional<EncoderThread> encoder;

  explicit EncoderRig(std::shared_ptr<const VoiceBitrate> bitrate = nullptr) {
    const FrameSink sink = [this](const EncodedVoice& frame) {
      if (sink_closed) return FrameTaken::closed;
      std::lock_guard lock(frames_mutex);
      frames_taken.push_back(frame);
      return FrameTaken::sent;
    };
    encoder.emplace(capture, sink, [this] { ended.set_value(); }, std::move(bitrate));
  }
  ~EncoderRig() { encoder.reset(); }
  // Waits for room as a device never would, so that no chunk is lost to the test's pace.
  void send(const std::vector<std::int16_t>& samples, std::uint32_t rate) {
    EXPECT_TRUE(eventually([&] { return sender->try_send(samples, rate); }));
  }
  bool has_ended() { return ended_future.wait_for(10s) == std::future_status::ready; }
  // The last producer goes: the encoder drains the queue and ends.
  std::vector<EncodedVoice> finish(std::size_t wait_for_frames = 0) {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(frames_mutex);
      return frames_taken.size() >= wait_for_frames;
    }));
    sender.reset();
    EXPECT_TRUE(has_ended());
    std::lock_guard lock(frames_mutex);
    return frames_taken;
  }
};

TEST(EncoderTask, OpusRoundTripThroughTheIntake) {
  EncoderRig rig;
  // One second of a 1 kHz tone from a 44.1 kHz microphone, in 10 ms device buffers.
  const std::vector<float> tone = testing::sine(1000, 44100, 44100, 0.5);
  for (std::size_t at = 0, sent = 0; at + 441 <= tone.size(); at += 441, ++sent) {
    // Paced like a device: never more than 32 frames ahead of the encoder, so the capture
    // queue never fills and drops chunks on a slow machine (or under Wine).
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(rig.frames_mutex);
      return rig.frames_taken.size() + 32 >= sent;
    }));
    std::vector<std::int16_t> chunk(441);
    for (std::size_t i = 0; i < 441; ++i) chunk[i] = static_cast<std::int16_t>(tone[at + i] * 32767.0f);
    rig.send(chunk, 44100);
  }
  const std::vector<EncodedVoice> frames = rig.finish(95);
  EXPECT_GE(frames.size(), 95u);
  for (const auto& frame : frames) {
    EXPECT_LE(frame.bytes.size(), 4000u);
    EXPECT_FALSE(frame.terminator);
  }

  auto listener = std::make_shared<state::PlayerPosition>();
  Mixer mixer(listener);
  VoiceIntake intake;
  RenderScratch scratch;
  std::vector<float> left(480), right(480), decoded;
  std::int64_t now_us = 0;
  for (std::size_t i = 0; i < frames.size(); ++i, now_us += 10000) {
    mumble_wire::AudioPacket packet;
    packet.session = 42;
    packet.sequence = i;
    packet.payload = mumble_wire::Opus{frames[i].bytes, false};
    intake.intake(&mixer, packet, std::nullopt, std::nullopt, std::nullopt, {}, now_us);
    mixer.render_at(left, right, scratch, now_us);
    decoded.insert(decoded.end(), left.begin(), left.end());
  }
  EXPECT_TRUE(mixer.speaker(42)->playing());
  // Skip the codec's start-up and the priming silence; measure the steady middle.
  const auto steady = std::span<const float>(decoded).subspan(9600, 28800);
  const double frequency = testing::frequency_of(steady, 48000);
  const double level_db = testing::to_db(testing::amplitude_at(steady, 48000, 1000) / 0.5);
  std::printf("[ opus round trip ] 1 kHz at 44.1 kHz in: %.2f Hz out, level %+.2f dB\n", frequency, level_db);
  EXPECT_NEAR(frequency, 1000.0, 2.0);
  EXPECT_NEAR(level_db, 0.0, 1.5);
}

TEST(EncoderTask, ABurstEndFlagsItsLastFrameAndTheNextBurstStartsFresh) {
  EncoderRig rig;
  rig.send(std::vector<std::int16_t>(700, 1000), 48000);  // one frame and 220 samples over
  EXPECT_TRUE(rig.sender->try_send_burst_end());
  rig.send(std::vector<std::int16_t>(480, 1000), 48000);
  const std::vector<EncodedVoice> frames = rig.finish(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(frames[0].terminator);
  EXPECT_TRUE(frames[1].terminator);  // the 220 samples, padded with silence
  EXPECT_FALSE(frames[2].terminator);  // only the new burst's 480 samples
}

// A stalled network: the sink takes 64 frames and then has no room. The callback keeps going
// (the capture queue holds 64 chunks, the rest is dropped), the encoder never waits: the
// other frames are dropped, and the stall is logged once with its count. The encoder runs
// here on the test's thread, after the callbacks, so the figures are exact.
TEST(EncoderTask, AStalledNetworkDropsFramesAndNothingWaits) {
  testing::LogCapture log;
  std::optional<CaptureSender> sender = CaptureSender::make_queue();
  const auto capture = sender->queue();
  std::size_t taken = 0;
  const FrameSink stalling = [&](const EncodedVoice&) { return ++taken <= 64 ? FrameTaken::sent : FrameTaken::dropped; };
  auto settings = base::make_shared_guarded(state::AudioSettings{});
  settings->with([](auto& s) { s.mute_input = false; });
  auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
  {
    CaptureCallback callback(CaptureEnvironment{settings, level, *sender, 1, 48000});
    const std::vector<std::int16_t> buffer(capture_chunk_samples, 1000);
    for (int i = 0; i < 400; ++i) callback(backend::InputBuffer(std::span<const std::int16_t>(buffer)));
  }
  sender.reset();
  run_encoder(*capture, stalling);
  // 64 chunks of 1024 samples make 136 frames.
  const std::string text = log.text();
  const std::string stalled = "warning: [audio] voice send queue full: dropping encoded frames\n";
  ASSERT_NE(text.find(stalled), std::string::npos) << text;
  EXPECT_EQ(text.find(stalled, text.find(stalled) + 1), std::string::npos) << "said once: " << text;
  EXPECT_NE(text.find("info: [audio] voice send queue: 72 encoded frames dropped\n"), std::string::npos) << text;
  EXPECT_FALSE(capture->is_open()) << "the encoder ended and closed it";
}

// The bit rate the session gives (a server that allows less voice) is what the frames come
// to on average; without one the encoder keeps its usual 32000 bit/s. Noise takes all it may.
TEST(EncoderTask, FramesFollowTheBitrateTheSessionSets) {
  const auto mean_frame_bytes = [](std::shared_ptr<const VoiceBitrate> bitrate) {
    EncoderRig rig(std::move(bitrate));
      std::uint32_t noise = 12345;
    for (int chunk = 0; chunk < 30; ++chunk) {  // 64 frames
      std::vector<std::int16_t> samples(capture_chunk_samples);
      for (auto& sample : samples) sample = static_cast<std::int16_t>((noise = noise * 1103515245 + 12345) >> 18);
      rig.send(samples, 48000);
    }
    const std::vector<EncodedVoice> frames = rig.finish(64);
    std::size_t bytes = 0;
    for (const EncodedVoice& frame : frames) bytes += frame.bytes.size();
    return static_cast<double>(bytes) / static_cast<double>(std::max<std::size_t>(frames.size(), 1));
  };
  // 40 and 20 bytes per 10 ms frame at most (the codec starts a little under its rate).
  const double usual = mean_frame_bytes(nullptr);
  const double lowered = mean_frame_bytes(std::make_shared<VoiceBitrate>(16000));
  EXPECT_LE(usual, 40 * 1.1);
  EXPECT_LE(lowered, 20 * 1.1);
  EXPECT_GT(usual, 1.6 * lowered);
}

// Every ending closes the capture queue: nobody taking frames any more (noticed at the next
// frame), the encoder stopped from outside (a connection's teardown) while it sleeps.
TEST(EncoderTask, EndsWhenNobodyTakesFramesOrWhenStoppedAndClosesTheCaptureQueue) {
  {
    EncoderRig rig;
    rig.sink_closed = true;
    rig.send(std::vector<std::int16_t>(480, 5), 48000);
    ASSERT_TRUE(rig.has_ended());
    EXPECT_FALSE(rig.capture->is_open());
    const std::int16_t samples[] = {1, 2, 3};
    EXPECT_FALSE(rig.sender->try_send(samples, 48000));
  }
  {
    EncoderRig rig;
    rig.send(std::vector<std::int16_t>(100, 5), 48000);  // less than a frame: it goes back to sleep
    rig.encoder.reset();
    ASSERT_TRUE(rig.has_ended());
    EXPECT_FALSE(rig.capture->is_open());
  }
}

// The session's task: completes with the encoder, and when the connection's tasks are
// cancelled it stops the encoder thread and closes the capture queue before completing.
TEST(EncoderTask, TaskCompletesWithTheThreadOrStopsItWhenCancelled) {
  for (const bool cancel : {false, true}) {
    asio::io_context io;
    std::optional<CaptureSender> sender = CaptureSender::make_queue();
    const auto capture = sender->queue();
    asio::cancellation_signal signal;
    std::promise<void> completed;
    asio::co_spawn(io, encoder_task(capture, [](const EncodedVoice&) { return FrameTaken::sent; }),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr) { completed.set_value(); }));
    std::thread runtime([&] { io.run(); });
    if (cancel) {
      asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    } else {
      sender.reset();
    }
    ASSERT_EQ(completed.get_future().wait_for(10s), std::future_status::ready) << cancel;
    runtime.join();
    EXPECT_FALSE(capture->is_open()) << cancel;
  }
}

}  // namespace
}  // namespace vorna::audio
