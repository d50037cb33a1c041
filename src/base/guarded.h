#pragma once
// A value behind its own short lock. Every holder copies or updates the value and lets go;
// nobody waits for I/O, a timer or another task while holding it. Audio device threads take
// some of these locks too, which is why the critical sections stay a few bytes long.

#include <memory>
#include <mutex>
#include <utility>

namespace vorna::base {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Runs f on the value under the lock and returns what f returns. Keep f short.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  // Runs f on the value only when the lock is free at once; false when somebody held it.
  // For the playback thread, which must never wait.
  template <class F>
  bool try_with(F&& f) const {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    std::forward<F>(f)(value_);
    return true;
  }

  // For the two places that hold several locks at once, in their fixed order.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }
  T& value_locked() { return value_; }
  const T& value_locked() const { return value_; }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

template <class T>
using Shared = std::shared_ptr<Guarded<T>>;

template <class T>
Shared<T> make_shared_guarded(T initial = T{}) {
  return std::make_shared<Guarded<T>>(std::move(initial));
}

}  // namespace vorna::base
