#pragma once
// The hand-over from the capture callback (a device thread) to the encoder (a thread of its
// own): a ring of 64 fixed chunks and a wake-up word.
//   - `CaptureChunk`, up to 1024 mono 16-bit samples at the device rate, or a burst-end
//     marker;
//   - `CaptureQueue`, the ring: producers never wait and never allocate; a device buffer
//     longer than one chunk takes several, all or none. The consumer sleeps on the wake-up
//     word until as many samples as it asked for have come (the encoder asks for what
//     completes its next frame: one wake-up per frame, not one per device buffer), a burst
//     ends, or the queue ends;
//   - `CaptureSender`, the producer end: when its last copy goes the queue ends, once the
//     consumer has taken what is left.
// Two streams produce at once only for a moment while the device is swapped, and perhaps on
// different threads; the one that finds the other mid-put drops its buffer rather than wait.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/wake_word.h"

namespace vorna::audio {

inline constexpr std::size_t capture_queue_capacity = 64;
// 21 ms at 48 kHz: a usual device buffer (about 10 ms) fits in one chunk.
inline constexpr std::size_t capture_chunk_samples = 1024;

struct CaptureChunk {
  std::array<std::int16_t, capture_chunk_samples> buffer;
  std::uint32_t size = 0;         // samples used in buffer
  std::uint32_t sample_rate = 0;  // of the stream that produced them
  bool burst_end = false;         // no samples: the microphone was muted after the chunks before

  std::span<const std::int16_t> samples() const { return {buffer.data(), size}; }
  // What the chunk counts for against a consumer's wish: its samples, or more than any wish
  // for a burst end, which must reach the encoder at once (no samples follow it).
  static constexpr std::uint64_t burst_end_weight = std::uint64_t{1} << 40;
  std::uint64_t weight() const { return burst_end ? burst_end_weight : size; }
};

class CaptureQueue {
 public:
  // Producers: never wait, never allocate. False when the samples were dropped: the queue is
  // full (it takes all of them or none), closed, or another producer is putting right now.
  bool try_send(std::span<const std::int16_t> samples, std::uint32_t sample_rate);
  bool try_send_burst_end();

  // Consumer (one thread). Runs f(const CaptureChunk&) on the oldest chunk, then frees its
  // place; false when there is none.
  template <class F>
  bool try_receive(F&& f) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    const CaptureChunk& chunk = chunks_[head % capture_queue_capacity];
    taken_ += chunk.weight();
    static_cast<F&&>(f)(chunk);
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  // Consumer: sleeps until at least `samples` samples (at least one) are waiting or a burst
  // end is (true), or the queue has ended (false): closed, or every producer gone and
  // nothing left. Chunks left over from before count.
  bool wait_for_samples(std::size_t samples);
  bool wait_for_chunk() { return wait_for_samples(1); }

  // The consumer is gone: every later put is refused, and a consumer asleep wakes.
  void close();
  // Called by the last `CaptureSender`.
  void producers_gone();
  bool is_open() const;

 private:
  bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }
  // After a put: wakes the consumer when what is waiting now meets its wish.
  void count_put(std::uint64_t weight);
  // Half the chunks are taken: the consumer drains now, whatever it waits for (many tiny
  // buffers could otherwise fill the ring before its wish is met).
  bool crowded() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire) >= capture_queue_capacity / 2;
  }

  std::array<CaptureChunk, capture_queue_capacity> chunks_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  std::atomic_flag putting_;  // held by a producer for the few instructions of one put
  std::atomic<bool> closed_{false};
  std::atomic<bool> producers_gone_{false};
  // Weights put (producers) and taken (consumer) since the start; the consumer sleeps until
  // put reaches wake_at_. Both sides write their side first and read the other's after
  // (sequentially consistent), so one of them always sees the other: no wake-up is lost.
  alignas(64) std::atomic<std::uint64_t> put_{0};
  alignas(64) std::atomic<std::uint64_t> wake_at_{1};
  std::uint64_t taken_ = 0;  // the consumer's alone
  // Bumped when a put meets the wish and at the end; the consumer sleeps while it keeps the
  // value it saw before looking.
  base::WakeWord wake_;
};

// The producer end of a capture queue. Copies share one registration: when the last copy is
// destroyed the queue learns that every producer is gone.
class CaptureSender {
 public:
  // A new queue of 64 chunks and its first producer.
  static CaptureSender make_queue();

  const std::shared_ptr<CaptureQueue>& queue() const { return queue_; }
  bool try_send(std::span<const std::int16_t> samples, std::uint32_t sample_rate) const {
    return queue_->try_send(samples, sample_rate);
  }
  bool try_send_burst_end() const { return queue_->try_send_burst_end(); }

 private:
  struct Registration;
  std::shared_ptr<CaptureQueue> queue_;
  std::shared_ptr<Registration> registration_;  // shared by every copy
};

}  // namespace vorna::audio
