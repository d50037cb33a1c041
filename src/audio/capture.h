#pragma once
// The capture half of the engine up to the capture queue:
//   - `CaptureChunk`, one device buffer as 16-bit mono at the device rate;
//   - the capture queue (64 chunks) and `CaptureSender`, its producer end: when the last
//     sender is gone the queue closes, which ends the encoder task;
//   - `CaptureCallback`, run by the device layer for every input buffer: conversion to
//     16-bit, downmix, input gain, level meter, mutes, and a put that never waits; when
//     the microphone is muted it puts one burst-end marker, so the encoder flags the
//     burst's last frame and drops what it held.
// The callback takes its sample arrays from a pool filled when the queue is made, so it
// allocates nothing while chunks flow; a chunk that finds no free array is dropped, which
// only happens while the queue is full anyway.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/backend/device_layer.h"
#include "base/guarded.h"

namespace vorna::state {
struct AudioSettings;
}

namespace vorna::audio {

inline constexpr std::size_t capture_queue_capacity = 64;

// Recycles chunk sample arrays between the capture callback and the encoder task.
class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
 public:
  ChunkPool(std::size_t arrays, std::size_t samples_each);
  // An empty array with its capacity, or an empty vector when none is free.
  std::vector<std::int16_t> take();
  void give_back(std::vector<std::int16_t> samples);

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::int16_t>> free_;
};

// Sample array that returns to its pool when the chunk is done with.
class PooledSamples {
 public:
  PooledSamples() = default;
  PooledSamples(std::vector<std::int16_t> samples, std::shared_ptr<ChunkPool> pool)
      : samples_(std::move(samples)), pool_(std::move(pool)) {}
  PooledSamples(PooledSamples&&) noexcept = default;
  PooledSamples& operator=(PooledSamples&& other) noexcept;
  ~PooledSamples();

  std::vector<std::int16_t>& vector() { return samples_; }
  std::span<const std::int16_t> view() const { return samples_; }
  std::size_t size() const { return samples_.size(); }

 private:
  std::vector<std::int16_t> samples_;
  std::shared_ptr<ChunkPool> pool_;
};

struct CaptureChunk {
  PooledSamples samples;  // mono, signed 16-bit, at sample_rate
  std::uint32_t sample_rate = 0;
  bool burst_end = false;  // no samples: the microphone was muted after the chunks before
};

using CaptureQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, CaptureChunk)>;

// The producer end of the capture queue. Copies share one registration: when the last copy
// is destroyed the queue is closed ("every producer gone"). The queue's io_context must
// outlive every copy.
class CaptureSender {
 public:
  // A new queue of 64 chunks on the executor, with its pool, and its first producer.
  static CaptureSender make_queue(const boost::asio::any_io_executor& executor);

  std::shared_ptr<CaptureQueue> queue() const;
  // Never waits. False when the queue is full or closed (the chunk is dropped).
  bool try_send(CaptureChunk chunk) const;
  // A sample array from the pool (empty capacity when none is free).
  PooledSamples take_samples() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What the callback needs, fixed when the stream is opened.
struct CaptureEnvironment {
  base::Shared<state::AudioSettings> settings;
  std::shared_ptr<std::atomic<std::uint32_t>> mic_level;
  CaptureSender sender;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
};

class CaptureCallback {
 public:
  explicit CaptureCallback(CaptureEnvironment environment);
  void operator()(const backend::InputBuffer& buffer);

 private:
  CaptureEnvironment env_;
  bool was_muted_ = true;           // no burst has started yet
  bool burst_end_pending_ = false;  // the burst-end marker found the queue full
  std::vector<std::int16_t> converted_;  // scratch, grown only for unusually large buffers
};

// Logs "[audio] capture stream error: {}".
void capture_stream_error(const std::string& error);

// The per-sample conversions, shared with tests.
std::int16_t to_i16(std::int16_t sample);
std::int16_t to_i16(std::uint16_t sample);
std::int16_t to_i16(float sample);
// Replaces the front of samples by the average of each group of `channels` samples (a short
// trailing group is still divided by `channels`); returns ceil(size / channels).
std::size_t downmix(std::span<std::int16_t> samples, std::uint16_t channels);
// Level in thousandths of full scale (0..1000) of a non-empty block.
std::uint32_t level_of(std::span<const std::int16_t> samples);

}  // namespace vorna::audio
