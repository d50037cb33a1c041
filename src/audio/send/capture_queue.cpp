/*
 * Passes samples to one consumer through a ring whose head and tail only count up, reduced modulo
 * the capacity to address a chunk. A put takes the producer flag, checks for room, fills its
 * chunks, moves the tail, and only then adds its weight to a running total. The consumer sets a
 * target on that total and sleeps until it is reached, the ring is half full or the queue ends.
 */
#include "audio/send/capture_queue.h"

#include <algorithm>

namespace vorna::audio {

bool CaptureQueue::try_send(std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
  if (samples.empty()) return true;
  if (closed_.load(std::memory_order_acquire)) return false;
  // Acquire pairs with the release in clear, so the relaxed read of the tail below sees the
  // previous producer's value.
  if (putting_.test_and_set(std::memory_order_acquire)) return false;
  // Rounded up: 1024 samples need one chunk, 1025 need two.
  const std::size_t needed = (samples.size() + capture_chunk_samples - 1) / capture_chunk_samples;
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  const bool room = capture_queue_capacity - (tail - head_.load(std::memory_order_acquire)) >= needed;
  if (room) {
    for (std::size_t i = 0; i < needed; ++i) {
      CaptureChunk& chunk = chunks_[(tail + i) % capture_queue_capacity];
      const auto part = samples.subspan(i * capture_chunk_samples,
                                        std::min(capture_chunk_samples, samples.size() - i * capture_chunk_samples));
      std::copy(part.begin(), part.end(), chunk.buffer.begin());
      chunk.size = static_cast<std::uint32_t>(part.size());
      chunk.sample_rate = sample_rate;
      chunk.burst_end = false;
    }
    // One release store shows the consumer every chunk of this put, already filled.
    tail_.store(tail + needed, std::memory_order_release);
  }
  putting_.clear(std::memory_order_release);
  if (room) {
    count_put(samples.size());
  } else {
    wake_.wake();  // whatever the consumer waits for, it must make room
  }
  return room;
}

bool CaptureQueue::try_send_burst_end() {
  if (closed_.load(std::memory_order_acquire)) return false;
  if (putting_.test_and_set(std::memory_order_acquire)) return false;
  const std::size_t tail = tail_.load(std::memory_order_relaxed);
  const bool room = tail - head_.load(std::memory_order_acquire) < capture_queue_capacity;
  if (room) {
    CaptureChunk& chunk = chunks_[tail % capture_queue_capacity];
    chunk.size = 0;
    chunk.sample_rate = 0;
    chunk.burst_end = true;
    tail_.store(tail + 1, std::memory_order_release);
  }
  putting_.clear(std::memory_order_release);
  if (room) count_put(CaptureChunk::burst_end_weight);
  return room;
}

void CaptureQueue::count_put(std::uint64_t weight) {
  if (put_.fetch_add(weight) + weight >= wake_at_.load() || crowded()) wake_.wake();
}

bool CaptureQueue::wait_for_samples(std::size_t samples) {
  // The target is a running total: with 4800 taken and 480 wished for it is 5280, so waiting
  // chunks count.
  wake_at_.store(taken_ + std::max<std::uint64_t>(samples, 1));
  for (;;) {
    // Read before the conditions, so a wake-up between the checks and the sleep changes the word
    // and isn't missed.
    const std::uint32_t seen = wake_.current();
    if (closed_.load()) return false;
    if (put_.load() >= wake_at_.load() || crowded()) return true;
    // Whatever the producers put before they went is taken first.
    if (producers_gone_.load()) return !empty();
    wake_.sleep_while(seen);
  }
}

void CaptureQueue::close() {
  closed_.store(true);
  wake_.wake();
}

void CaptureQueue::producers_gone() {
  producers_gone_.store(true);
  wake_.wake();
}

bool CaptureQueue::is_open() const { return !closed_.load() && !producers_gone_.load(); }

// Destroyed with the last sender copy; its own pointer keeps the queue alive for that final call.
struct CaptureSender::Registration {
  std::shared_ptr<CaptureQueue> queue;
  ~Registration() { queue->producers_gone(); }
};

CaptureSender CaptureSender::make_queue() {
  CaptureSender sender;
  sender.queue_ = std::make_shared<CaptureQueue>();
  sender.registration_ = std::make_shared<Registration>();
  sender.registration_->queue = sender.queue_;
  return sender;
}

}  // namespace vorna::audio
