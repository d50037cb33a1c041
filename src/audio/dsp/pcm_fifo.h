#pragma once
// Decoded speech waiting to be mixed, in one straight array so that a stretch of it can be
// cut out or repeated in place (see time_splice.h). All memory is taken when it is built.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace vorna::audio {

class PcmFifo {
 public:
  static constexpr std::size_t capacity = 8192;  // a 60 ms packet, a render and a splice with room to spare

  std::size_t size() const { return end_ - begin_; }
  std::size_t room() const { return capacity - size(); }
  std::span<float> samples() { return std::span<float>(data_.data() + begin_, size()); }
  std::span<const float> samples() const { return std::span<const float>(data_.data() + begin_, size()); }

  // Space for n more samples at the back (n <= room()); commit() what was written.
  std::span<float> back_space(std::size_t n) {
    if (capacity - end_ < n) compact(0);
    return std::span<float>(data_.data() + end_, n);
  }
  void commit(std::size_t n) { end_ += n; }

  // Moves the oldest n samples out (n <= size()).
  void pop_front(std::span<float> out) {
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(begin_), out.size(), out.begin());
    drop_front(out.size());
  }
  void drop_front(std::size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Makes n samples of room in front of the oldest one and returns them (n <= room()).
  std::span<float> front_space(std::size_t n) {
    if (begin_ < n) compact(n);
    begin_ -= n;
    return std::span<float>(data_.data() + begin_, n);
  }
  void clear() { begin_ = end_ = 0; }

 private:
  void compact(std::size_t front_room) {
    const auto first = data_.begin() + static_cast<std::ptrdiff_t>(begin_);
    const auto last = data_.begin() + static_cast<std::ptrdiff_t>(end_);
    const auto to = data_.begin() + static_cast<std::ptrdiff_t>(front_room);
    const std::size_t n = size();
    if (front_room > begin_) std::copy_backward(first, last, to + static_cast<std::ptrdiff_t>(n));
    if (front_room < begin_) std::copy(first, last, to);
    begin_ = front_room;
    end_ = front_room + n;
  }

  std::array<float, capacity> data_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace vorna::audio
