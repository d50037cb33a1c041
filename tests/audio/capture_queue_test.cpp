// The capture queue: device buffers cut into chunks all or nothing, the two ways it ends,
// a sleeping consumer woken by each of them and not before its wish is met, and two
// producers racing during a device swap without a torn or reordered chunk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "audio/send/capture_queue.h"

namespace vorna::audio {
namespace {

using namespace std::chrono_literals;

TEST(CaptureQueue, LongBuffersTakeSeveralChunksAllOrNone) {
  struct Case {
    std::size_t queued_before;  // chunks of one sample already waiting
    std::size_t samples;
    bool accepted;
    std::vector<std::uint32_t> sizes;  // of the new buffer's chunks
  };
  const Case cases[] = {
      {0, 480, true, {480}},
      {0, 1024, true, {1024}},
      {0, 3000, true, {1024, 1024, 952}},
      {61, 3000, true, {1024, 1024, 952}},  // exactly room for three
      {62, 3000, false, {}},                // two places: nothing goes in
      {64, 1, false, {}},
      {0, capture_queue_capacity * capture_chunk_samples, true,
       std::vector<std::uint32_t>(capture_queue_capacity, capture_chunk_samples)},
  };
  for (const Case& c : cases) {
    const CaptureSender sender = CaptureSender::make_queue();
    const std::int16_t one = 1;
    for (std::size_t i = 0; i < c.queued_before; ++i) ASSERT_TRUE(sender.try_send({&one, 1}, 48000));
    std::vector<std::int16_t> samples(c.samples);
    std::iota(samples.begin(), samples.end(), std::int16_t{0});
    EXPECT_EQ(sender.try_send(samples, 44100), c.accepted) << c.samples << " after " << c.queued_before;

    std::vector<std::uint32_t> sizes;
    std::vector<std::int16_t> received;
    std::size_t skipped = 0;
    while (sender.queue()->try_receive([&](const CaptureChunk& chunk) {
      if (skipped < c.queued_before) {
        ++skipped;
        return;
      }
      EXPECT_EQ(chunk.sample_rate, 44100u);
      EXPECT_FALSE(chunk.burst_end);
      sizes.push_back(chunk.size);
      received.insert(received.end(), chunk.samples().begin(), chunk.samples().end());
    })) {
    }
    EXPECT_EQ(sizes, c.sizes) << c.samples << " after " << c.queued_before;
    if (c.accepted) {
      EXPECT_EQ(received, samples);
    }
  }
}

TEST(CaptureQueue, BurstEndMarkerTakesOnePlace) {
  const CaptureSender sender = CaptureSender::make_queue();
  const std::int16_t sample = 5;
  ASSERT_TRUE(sender.try_send({&sample, 1}, 48000));
  ASSERT_TRUE(sender.try_send_burst_end());
  std::vector<bool> markers;
  while (sender.queue()->try_receive([&](const CaptureChunk& chunk) { markers.push_back(chunk.burst_end); })) {
  }
  EXPECT_EQ(markers, (std::vector<bool>{false, true}));
  for (std::size_t i = 0; i < capture_queue_capacity; ++i) ASSERT_TRUE(sender.try_send_burst_end());
  EXPECT_FALSE(sender.try_send_burst_end()) << "full";
}

// Both endings wake a consumer asleep in wait_for_chunk; chunks put before the last producer
// went are still taken, while closing refuses everything at once.
TEST(CaptureQueue, EndsWhenClosedOrWhenTheLastProducerGoes) {
  for (const bool by_close : {true, false}) {
    std::optional<CaptureSender> first = CaptureSender::make_queue();
    const std::shared_ptr<CaptureQueue> queue = first->queue();
    std::optional<CaptureSender> second = *first;
    auto consumer = std::async(std::launch::async, [&] {
      std::size_t chunks = 0;
      while (queue->wait_for_chunk()) {
        while (queue->try_receive([](const CaptureChunk&) {})) ++chunks;
      }
      return chunks;
    });
    const std::int16_t sample = 1;
    ASSERT_TRUE(second->try_send({&sample, 1}, 48000));
    ASSERT_TRUE(second->try_send({&sample, 1}, 48000));
    if (by_close) {
      queue->close();
      EXPECT_FALSE(second->try_send({&sample, 1}, 48000)) << "closed";
      EXPECT_FALSE(second->try_send_burst_end()) << "closed";
    } else {
      first.reset();
      EXPECT_TRUE(queue->is_open()) << "one producer is left";
      second.reset();
    }
    EXPECT_FALSE(queue->is_open());
    ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready) << (by_close ? "close" : "producers gone");
    if (!by_close) {
      EXPECT_EQ(consumer.get(), 2u);
    }
  }
}

// The encoder sleeps until its next frame is complete: smaller buffers do not wake it, and
// a burst end does at once whatever it waits for (nothing follows a burst end).
TEST(CaptureQueue, TheConsumerWakesWhenItsWishIsMetOrABurstEnds) {
  for (const bool by_burst_end : {false, true}) {
    const CaptureSender sender = CaptureSender::make_queue();
    const std::shared_ptr<CaptureQueue> queue = sender.queue();
    std::atomic<bool> woken{false};
    auto consumer = std::async(std::launch::async, [&] {
      const bool result = queue->wait_for_samples(480);
      woken = true;
      return result;
    });
    const std::vector<std::int16_t> quarter(120, 7);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.try_send(quarter, 48000));
    std::this_thread::sleep_for(100ms);  // time for a consumer woken too early to show it
    EXPECT_FALSE(woken) << "360 of 480 samples";
    ASSERT_TRUE(by_burst_end ? sender.try_send_burst_end() : sender.try_send(quarter, 48000));
    ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready) << (by_burst_end ? "burst end" : "480 samples");
    EXPECT_TRUE(consumer.get());
    std::size_t chunks = 0;
    while (queue->try_receive([](const CaptureChunk&) {})) ++chunks;
    EXPECT_EQ(chunks, 4u);
    // Samples put before the wish count towards it.
    ASSERT_TRUE(sender.try_send(quarter, 48000));
    EXPECT_TRUE(queue->wait_for_samples(100));
  }
  // Tiny buffers fill the ring's places long before a frame's worth of samples is there: the
  // consumer is woken to make room once half of them are taken, so no put is refused.
  const CaptureSender sender = CaptureSender::make_queue();
  const std::shared_ptr<CaptureQueue> queue = sender.queue();
  auto consumer = std::async(std::launch::async, [&] { return queue->wait_for_samples(480); });
  const std::vector<std::int16_t> tiny(4, 7);
  for (std::size_t i = 0; i < capture_queue_capacity / 2; ++i) ASSERT_TRUE(sender.try_send(tiny, 48000));
  ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready) << "128 samples in 32 chunks";
  EXPECT_TRUE(consumer.get());
}

// During a device swap two streams put at once. Every chunk taken is whole and each
// producer's chunks come in the order they were put; a put that met the other one mid-put
// was refused, never waited for.
TEST(CaptureQueue, TwoProducersRaceWithoutTornOrReorderedChunks) {
  std::optional<CaptureSender> sender = CaptureSender::make_queue();
  const std::shared_ptr<CaptureQueue> queue = sender->queue();
  constexpr std::size_t puts_each = 20000;
  std::vector<std::uint32_t> next(2, 0);
  std::size_t taken = 0, torn = 0, reordered = 0;
  std::thread consumer([&] {
    while (queue->wait_for_chunk()) {
      while (queue->try_receive([&](const CaptureChunk& chunk) {
        ++taken;
        // Producer p puts 300 + p samples, each holding its put number.
        const std::size_t producer = chunk.size - 300;
        const std::int16_t number = chunk.samples()[0];
        for (const std::int16_t sample : chunk.samples()) torn += sample != number;
        if (producer > 1 || static_cast<std::uint32_t>(number) < next[producer]) {
          ++reordered;
        } else {
          next[producer] = static_cast<std::uint32_t>(number) + 1;
        }
      })) {
      }
    }
  });
  std::vector<std::size_t> accepted(2, 0);
  std::vector<std::thread> producers;
  for (std::size_t p = 0; p < 2; ++p) {
    producers.emplace_back([&, p, producer = *sender] {
      std::vector<std::int16_t> samples(300 + p);
      for (std::size_t i = 0; i < puts_each; ++i) {
        std::fill(samples.begin(), samples.end(), static_cast<std::int16_t>(i % 30000));
        accepted[p] += producer.try_send(samples, 48000);
      }
    });
  }
  for (auto& producer : producers) producer.join();
  sender.reset();
  consumer.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(reordered, 0u);
  EXPECT_EQ(taken, accepted[0] + accepted[1]);
  EXPECT_GT(accepted[0] + accepted[1], 0u);
}

}  // namespace
}  // namespace vorna::audio
