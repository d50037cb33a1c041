#pragma once
// A word one thread sleeps on until another changes it: the hand-over point between a
// producer that must never block (an audio callback) and a consumer thread that should sleep
// until there is work, without spinning first. Waking costs the producer an atomic add, and a
// system call only when the consumer is asleep.
//
// On Linux this is a futex on the word itself (no spin, unlike std::atomic::wait). Elsewhere
// a condition variable, whose sleeps are bounded at 10 ms because a wake-up sent without its
// mutex can slip past a consumer about to sleep.

#include <atomic>
#include <cstdint>

#if !defined(__linux__)
#include <condition_variable>
#include <mutex>
#endif

namespace vorna::base {

class WakeWord {
 public:
  // The value to hand to sleep_while(): read it before checking for work.
  std::uint32_t current() const { return word_.load(); }
  // Sleeps while the word still holds seen (returns at once when it changed already).
  void sleep_while(std::uint32_t seen) const;
  // Changes the word and wakes the sleeper. Never blocks.
  void wake();

 private:
  std::atomic<std::uint32_t> word_{0};
#if defined(__linux__)
  mutable std::atomic<std::uint32_t> sleepers_{0};
#else
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
#endif
};

}  // namespace vorna::base
