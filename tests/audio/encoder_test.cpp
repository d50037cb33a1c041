// The encoder side: 480-sample framing without losing or repeating a sample, converter
// swaps when the device rate changes, the queue limits and endings, and an Opus round trip
// through the intake.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <numeric>

#include "state/bridge_state.h"
#include "log_capture.h"
#include "signal_analysis.h"
#include "audio/encoder_task.h"
#include "audio/voice_intake.h"

namespace vorna::audio {
namespace {

namespace asio = boost::asio;

CaptureChunk make_chunk(const CaptureSender& sender, std::vector<std::int16_t> samples, std::uint32_t rate) {
  PooledSamples pooled = sender.take_samples();
  pooled.vector() = std::move(samples);
  return CaptureChunk{std::move(pooled), rate};
}

std::vector<std::int16_t> counting(std::size_t from, std::size_t count) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>((from + i) % 30000);
  return samples;
}

TEST(FrameAssembler, ChunksOf441LoseAndRepeatNothing) {
  asio::io_context io;
  const auto sender = CaptureSender::make_queue(io.get_executor());
  FrameAssembler assembler;
  std::array<std::int16_t, 480> frame{};
  std::vector<std::int16_t> out;
  const std::size_t expected_left[] = {441, 402, 363, 324};
  for (std::size_t chunk = 0; chunk < 200; ++chunk) {
    assembler.accept(make_chunk(sender, counting(chunk * 441, 441), 48000));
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
  asio::io_context io;
  const auto sender = CaptureSender::make_queue(io.get_executor());
  testing::LogCapture log;
  FrameAssembler assembler;
  std::array<std::int16_t, 480> frame{};

  assembler.accept(make_chunk(sender, counting(0, 780), 48000));
  ASSERT_TRUE(assembler.next_frame(frame));
  EXPECT_EQ(assembler.buffered(), 300u);  // left over from the 48 kHz device

  assembler.accept(make_chunk(sender, std::vector<std::int16_t>(441, 0), 44100));
  ASSERT_TRUE(assembler.resampler().has_value());
  EXPECT_EQ(assembler.resampler()->input_rate(), 44100u);
  EXPECT_EQ(assembler.buffered(), 300u);  // still under one converter block
  assembler.accept(make_chunk(sender, std::vector<std::int16_t>(700, 0), 44100));
  ASSERT_TRUE(assembler.next_frame(frame));
  // The next frame continues from the leftover samples.
  EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 300, counting(480, 300).begin()));

  assembler.accept(make_chunk(sender, std::vector<std::int16_t>(100, 0), 16000));
  EXPECT_EQ(assembler.resampler()->input_rate(), 16000u);
  EXPECT_EQ(assembler.resampler()->pending(), 100u);  // the 44.1 kHz leftovers were discarded

  const std::size_t before = assembler.buffered();
  assembler.accept(make_chunk(sender, std::vector<std::int16_t>(2000, 0), 0));
  EXPECT_EQ(assembler.buffered(), before);
  EXPECT_NE(log.text().find("warning: [audio] no resampler 0->48k: UpResampler: "), std::string::npos) << log.text();
}

// Runs the encoder task on io, feeding chunks and collecting frames as a session would.
struct EncoderRig {
  asio::io_context io;
  std::optional<CaptureSender> sender = CaptureSender::make_queue(io.get_executor());
  std::shared_ptr<CaptureQueue> capture = sender->queue();
  std::shared_ptr<EncodedQueue> encoded = make_encoded_queue(io.get_executor());
  std::vector<EncodedFrame> frames;
  bool task_ended = false;

  EncoderRig() {
    asio::co_spawn(io, encoder_task(capture, encoded), [this](std::exception_ptr) { task_ended = true; });
  }
  void consume() {
    asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            auto [error, frame] = co_await encoded->async_receive(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            frames.push_back(frame);
          }
        },
        asio::detached);
  }
  void send(std::vector<std::int16_t> samples, std::uint32_t rate) {
    EXPECT_TRUE(sender->try_send(make_chunk(*sender, std::move(samples), rate)));
    io.poll();
  }
};

TEST(EncoderTask, OpusRoundTripThroughTheIntake) {
  EncoderRig rig;
  rig.consume();
  // One second of a 1 kHz tone from a 44.1 kHz microphone, in 10 ms device buffers.
  const std::vector<float> tone = testing::sine(1000, 44100, 44100, 0.5);
  for (std::size_t at = 0; at + 441 <= tone.size(); at += 441) {
    std::vector<std::int16_t> chunk(441);
    for (std::size_t i = 0; i < 441; ++i) chunk[i] = static_cast<std::int16_t>(tone[at + i] * 32767.0f);
    rig.send(std::move(chunk), 44100);
  }
  rig.sender.reset();  // the last producer goes: the task drains and ends
  rig.io.run();
  EXPECT_TRUE(rig.task_ended);
  EXPECT_GE(rig.frames.size(), 95u);
  for (const auto& frame : rig.frames) {
    EXPECT_LE(frame->bytes.size(), 4000u);
    EXPECT_FALSE(frame->terminator);
  }

  auto listener = base::make_shared_guarded<std::optional<state::ListenerPos>>();
  auto cell = base::make_shared_guarded<std::string>("unknown");
  Mixer mixer(listener, cell);
  VoiceIntake intake;
  RenderScratch scratch;
  std::vector<float> left(480), right(480), decoded;
  std::int64_t now_us = 0;
  for (std::size_t i = 0; i < rig.frames.size(); ++i, now_us += 10000) {
    mumble_wire::AudioPacket packet;
    packet.session = 42;
    packet.sequence = i;
    packet.payload = mumble_wire::Opus{rig.frames[i]->bytes, false};
    intake.intake(&mixer, packet, std::nullopt, std::nullopt, std::nullopt, now_us);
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
  rig.consume();
  rig.send(std::vector<std::int16_t>(700, 1000), 48000);  // one frame and 220 samples over
  CaptureChunk end;
  end.burst_end = true;
  EXPECT_TRUE(rig.sender->try_send(std::move(end)));
  rig.io.poll();
  rig.send(std::vector<std::int16_t>(480, 1000), 48000);
  ASSERT_EQ(rig.frames.size(), 3u);
  EXPECT_FALSE(rig.frames[0]->terminator);
  EXPECT_TRUE(rig.frames[1]->terminator);  // the 220 samples, padded with silence
  EXPECT_FALSE(rig.frames[2]->terminator);  // only the new burst's 480 samples
}

TEST(EncoderTask, StalledConsumerBoundsBothQueuesAndCallbackKeepsGoing) {
  EncoderRig rig;  // nobody takes encoded frames
  auto settings = base::make_shared_guarded(state::AudioSettings{});
  settings->with([](auto& s) { s.mute_input = false; });
  auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
  CaptureCallback callback(CaptureEnvironment{settings, level, *rig.sender, 1, 48000});
  const std::vector<std::int16_t> buffer(480, 1000);
  for (int i = 0; i < 400; ++i) {
    callback(backend::InputBuffer(std::span<const std::int16_t>(buffer)));
    rig.io.poll();
  }
  std::size_t chunks = 0, frames = 0;
  while (rig.capture->try_receive([&](auto, auto) { ++chunks; })) {
  }
  while (rig.encoded->try_receive([&](auto, auto) { ++frames; })) {
  }
  EXPECT_EQ(chunks, capture_queue_capacity);
  // 64 queued, plus the one the task was waiting to put in.
  EXPECT_EQ(frames, encoded_queue_capacity + 1);
}

TEST(EncoderTask, EndsWhenTheConsumerIsGoneAndClosesTheCaptureQueue) {
  EncoderRig rig;
  rig.encoded->close();
  rig.send(std::vector<std::int16_t>(480, 5), 48000);
  rig.io.run();
  EXPECT_TRUE(rig.task_ended);
  EXPECT_FALSE(rig.capture->is_open());
  EXPECT_FALSE(rig.sender->try_send(make_chunk(*rig.sender, {1, 2, 3}, 48000)));
}

}  // namespace
}  // namespace vorna::audio
