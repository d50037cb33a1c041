#pragma once
// What the engine learns from a running stream without ever making its callbacks wait: a
// count of data callbacks and the time of the last one (a stream that has not called back
// for a while has stalled, unless the engine paused it), and its failure, set once by the
// layer's error callback
// together with the layer's reason. Any thread may read them (the status does, while the
// engine's thread may be busy); the engine's thread does the logging, the error callback
// only stores and wakes it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace vorna::audio {

class StreamWatch {
 public:
  // wake: called after a failure is stored; it must return at once.
  explicit StreamWatch(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

  using Clock = std::chrono::steady_clock;

  // From the data callback: one more buffer went through.
  void count_callback() {
    callbacks_.fetch_add(1, std::memory_order_relaxed);
    last_callback_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::uint64_t callbacks() const { return callbacks_.load(std::memory_order_relaxed); }
  // How long since the stream was made or last resumed: a device that was stopped may take as
  // long to start again as a new stream.
  Clock::duration age(Clock::time_point now) const {
    return now - Clock::time_point(Clock::duration(started_.load(std::memory_order_relaxed)));
  }
  // How long since the last buffer (or since the stream was made, before the first).
  Clock::duration quiet_for(Clock::time_point now) const {
    return now - Clock::time_point(Clock::duration(last_callback_.load(std::memory_order_relaxed)));
  }

  // The engine paused the stream: silence from it is no stall. Resuming starts the count of
  // quiet time afresh, with the grace a new stream has.
  void set_paused(bool paused) {
    if (!paused) {
      const Clock::rep now = Clock::now().time_since_epoch().count();
      started_.store(now, std::memory_order_relaxed);
      last_callback_.store(now, std::memory_order_relaxed);
    }
    paused_.store(paused, std::memory_order_relaxed);
  }
  bool paused() const { return paused_.load(std::memory_order_relaxed); }

  // From the error callback. Only the first reason is kept.
  void fail(const std::string& reason) {
    {
      std::lock_guard lock(reason_mutex_);
      if (failed_.load(std::memory_order_relaxed)) return;
      reason_ = reason;
      failed_.store(true, std::memory_order_release);
    }
    if (wake_) wake_();
  }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  std::string reason() const {
    std::lock_guard lock(reason_mutex_);
    return reason_;
  }

 private:
  std::function<void()> wake_;
  std::atomic<std::uint64_t> callbacks_{0};
  std::atomic<Clock::rep> started_{Clock::now().time_since_epoch().count()};
  std::atomic<Clock::rep> last_callback_{started_.load()};
  std::atomic<bool> paused_{false};
  std::atomic<bool> failed_{false};
  mutable std::mutex reason_mutex_;
  std::string reason_;
};

}  // namespace vorna::audio
