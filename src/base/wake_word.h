#pragma once
// A word one thread sleeps on until another changes it: the hand-over point between a
// producer that must never block (an audio callback) and a consumer thread that should sleep
// until there is work, without spinning first. Waking costs the producer an atomic add, and a
// system call only when the consumer is asleep.
//
// The sleep is on the word itself: a futex on Linux, WaitOnAddress on Windows (no spin,
// unlike std::atomic::wait, and no kernel object: under Wine a condition variable costs a
// wineserver round trip per wake-up and per sleep).

#include <atomic>
#include <cstdint>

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
  // Nobody asleep: wake() changes the word and makes no system call.
  mutable std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace vorna::base
