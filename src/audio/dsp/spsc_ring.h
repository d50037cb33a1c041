#pragma once
// A fixed ring for one producer thread and one consumer thread, neither of which ever waits
// or allocates: the network side hands a speaker's packets to the playback thread through
// it. When it is full the producer's item is refused.

#include <array>
#include <atomic>
#include <cstddef>

namespace vorna::audio {

template <class T, std::size_t Capacity>
class SpscRing {
  static_assert((Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");

 public:
  // Producer only. Copies item in; false when the ring is full.
  bool try_push(const T& item) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == Capacity) return false;
    items_[tail % Capacity] = item;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  // Consumer only. Calls f(const T&) for every item present, oldest first, then frees them.
  template <class F>
  std::size_t drain(F&& f) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    for (std::size_t i = head; i != tail; ++i) f(static_cast<const T&>(items_[i % Capacity]));
    head_.store(tail, std::memory_order_release);
    return tail - head;
  }

 private:
  std::array<T, Capacity> items_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace vorna::audio
