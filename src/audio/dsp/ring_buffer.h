#pragma once
// A fixed-capacity first-in-first-out buffer of samples. The audio callbacks use it because
// all of its memory is taken when it is built: appending, reading and consuming never
// allocate. Appending beyond the capacity drops the oldest samples, which is exactly how a
// speaker's queue is bounded to one second.

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace vorna::audio {

template <class T>
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t capacity) : data_(std::max<std::size_t>(capacity, 1)) {}

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return data_.size(); }
  bool empty() const { return size_ == 0; }

  // Appends the values; when they don't fit, the oldest values make room.
  void push_back(std::span<const T> values) {
    if (values.size() >= capacity()) {
      values = values.last(capacity());
      clear();
    }
    const std::size_t overflow = size_ + values.size() > capacity() ? size_ + values.size() - capacity() : 0;
    discard(overflow);
    std::size_t tail = (head_ + size_) % capacity();
    const std::size_t first = std::min(values.size(), capacity() - tail);
    std::copy_n(values.begin(), first, data_.begin() + static_cast<std::ptrdiff_t>(tail));
    std::copy(values.begin() + static_cast<std::ptrdiff_t>(first), values.end(), data_.begin());
    size_ += values.size();
  }

  // The oldest n values (n <= size()) as up to two contiguous pieces.
  std::pair<std::span<const T>, std::span<const T>> front(std::size_t n) const {
    n = std::min(n, size_);
    const std::size_t first = std::min(n, capacity() - head_);
    return {std::span<const T>(data_.data() + head_, first), std::span<const T>(data_.data(), n - first)};
  }

  // Moves the oldest values into out; returns how many there were (at most out.size()).
  std::size_t pop_front(std::span<T> out) {
    const auto [a, b] = front(out.size());
    std::copy(a.begin(), a.end(), out.begin());
    std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(a.size()));
    discard(a.size() + b.size());
    return a.size() + b.size();
  }

  void discard(std::size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) % capacity();
    size_ -= n;
    if (size_ == 0) head_ = 0;
  }

  void clear() { head_ = size_ = 0; }

 private:
  std::vector<T> data_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace vorna::audio
