#include "base/wake_word.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#else
#include <chrono>
#endif

namespace vorna::base {

#if defined(__linux__)

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "a futex is a plain 32-bit word");

void WakeWord::sleep_while(std::uint32_t seen) const {
  // Counted before the kernel compares the word: a waker that missed the count has changed
  // the word before the comparison, so the sleep returns at once.
  sleepers_.fetch_add(1);
  syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  sleepers_.fetch_sub(1);
}

void WakeWord::wake() {
  word_.fetch_add(1);
  if (sleepers_.load() != 0) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

#else

void WakeWord::sleep_while(std::uint32_t seen) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return word_.load() != seen; });
}

void WakeWord::wake() {
  word_.fetch_add(1);
  changed_.notify_one();  // not under the mutex: a missed one costs the sleeper 10 ms at most
}

#endif

}  // namespace vorna::base
