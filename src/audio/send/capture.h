#pragma once
// The capture callback, run by the device layer for every input buffer on the device's
// thread: conversion to 16-bit, downmix, input gain, level meter, mutes, and a put into the
// capture queue that never waits; when the microphone is muted it puts one burst-end marker,
// so the encoder flags the burst's last frame and drops what it held.
// It allocates nothing and waits for no lock: the settings are read with a lock only tried
// (a busy one leaves the last values read in place), and a buffer is worked through in
// pieces of one chunk, so any buffer size fits the scratch space made when the stream opens.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "audio/backend/device_layer.h"
#include "audio/send/capture_queue.h"
#include "base/guarded.h"
#include "state/audio_settings.h"

namespace vorna::audio {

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
  bool muted_ = true;
  float gain_ = 1.0f;
  bool was_muted_ = true;           // no burst has started yet
  bool burst_end_pending_ = false;  // the burst-end marker found the queue full
  std::vector<std::int16_t> piece_;  // one chunk's worth of frames, all channels
};


// The per-sample conversions, shared with tests.
std::int16_t to_i16(std::int16_t sample);
std::int16_t to_i16(std::uint16_t sample);
std::int16_t to_i16(float sample);
// Replaces the front of samples by the average of each group of `channels` samples (a short
// trailing group is still divided by `channels`); returns ceil(size / channels).
std::size_t downmix(std::span<std::int16_t> samples, std::uint16_t channels);
// Level in thousandths of full scale (0..1000) of a non-empty block.
std::uint32_t level_of(std::span<const std::int16_t> samples);
// The same, summed over the pieces of one buffer in order.
class LevelMeter {
 public:
  void add(std::span<const std::int16_t> samples);
  bool empty() const { return count_ == 0; }
  std::uint32_t level() const;

 private:
  double sum_ = 0.0;
  std::size_t count_ = 0;
};

}  // namespace vorna::audio
