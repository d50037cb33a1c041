#include "base/wake_word.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#else
#error "WakeWord needs a way to sleep on a word on this platform"
#endif

namespace vorna::base {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "the word is slept on as a plain 32-bit word");

// Sleeps while *word still equals seen; the system compares and sleeps as one step, so a
// change made before the comparison is never slept through. May return early.
void sleep_on(const std::atomic<std::uint32_t>& word, std::uint32_t seen) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<const std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
  WaitOnAddress(const_cast<std::atomic<std::uint32_t>*>(&word), &seen, sizeof seen, INFINITE);
#endif
}

void wake_one_on(std::atomic<std::uint32_t>& word) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
  WakeByAddressSingle(&word);
#endif
}

}  // namespace

void WakeWord::sleep_while(std::uint32_t seen) const {
  // Counted before the system compares the word: a waker that missed the count has changed
  // the word before the comparison, so the sleep returns at once.
  sleepers_.fetch_add(1);
  sleep_on(word_, seen);
  sleepers_.fetch_sub(1);
}

void WakeWord::wake() {
  word_.fetch_add(1);
  if (sleepers_.load() != 0) wake_one_on(word_);
}

}  // namespace vorna::base
