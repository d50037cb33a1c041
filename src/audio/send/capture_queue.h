#pragma once
// The hand-over from the capture callback (a device thread) to the encoder (a thread of its
// own): a ring of 64 fixed chunks and a wake-up word.
//   - `CaptureChunk`, up to 1024 mono 16-bit samples at the device rate, or a burst-end
//     marker;
//   - `CaptureQueue`, the ring: producers never wait and never allocate; a device buffer
//     longer than one chunk takes several, all or none. The consumer sleeps on the wake-up
//     word (a futex on Linux) until a chunk comes or the queue ends;
//   - `CaptureSender`, the producer end: when its last copy goes the queue ends, once the
//     consumer has taken what is left.
// Two streams produce at once only for a moment while the device is swapped, and perhaps on
// different threads; the one that finds the other mid-put drops its buffer rather than wait.

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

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
    static_cast<F&&>(f)(static_cast<const CaptureChunk&>(chunks_[head % capture_queue_capacity]));
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  // Consumer: sleeps until a chunk is there (true) or the queue has ended (false): closed, or
  // every producer gone and nothing left.
  bool wait_for_chunk() const;

  // The consumer is gone: every later put is refused, and a consumer asleep wakes.
  void close();
  // Called by the last `CaptureSender`.
  void producers_gone();
  bool is_open() const;

 private:
  bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }
  void wake();

  std::array<CaptureChunk, capture_queue_capacity> chunks_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  std::atomic_flag putting_;  // held by a producer for the few instructions of one put
  std::atomic<bool> closed_{false};
  std::atomic<bool> producers_gone_{false};
  // Bumped after every put and at the end; the consumer sleeps while it keeps the value it
  // saw before finding the ring empty, so no wake-up is lost.
  alignas(64) mutable std::atomic<std::uint32_t> wake_{0};
#ifdef _WIN32
  mutable std::mutex sleep_mutex_;
  mutable std::condition_variable sleeping_;
#endif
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
