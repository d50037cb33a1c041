#pragma once
// Everything the bridge keeps for one other player while they may talk, shared by exactly
// two threads without a lock: the network side writes what it knows of the speaker (the
// packets, through a ring; position, range and cell, as atomics) and the playback thread owns
// the jitter buffer and publishes its figures for the diagnostics.

#include <atomic>
#include <cstdint>

#include "audio/receive/jitter_buffer.h"
#include "audio/dsp/spsc_ring.h"
#include "state/cell_id.h"

namespace vorna::audio {

// A cell name reduced to a number the playback thread can compare without touching strings
// (state/cell_id.h): 0 for no cell, 1 for "unknown", a 64-bit hash otherwise.
using state::cell_key;
using state::no_cell;
using state::unknown_cell;

struct SpeakerChannel {
  static constexpr std::size_t inbox_capacity = 64;  // 640 ms of 10 ms packets

  // Written by the network side.
  SpscRing<ReceivedFrame, inbox_capacity> inbox;
  std::atomic<bool> has_position{false};
  std::atomic<float> x{0}, y{0}, z{0};
  std::atomic<float> range{0};  // 0: none announced
  std::atomic<std::uint64_t> cell{no_cell};
  std::atomic<float> volume{1};          // the listener's own volume for this player
  std::atomic<bool> silenced{false};     // muted by the listener (or volume 0): not decoded

  // The playback thread's own.
  JitterBuffer buffer;

  // Published by the playback thread after every render.
  std::atomic<SpeakerPhase> phase{SpeakerPhase::idle};
  std::atomic<std::uint32_t> depth_samples{0};
  std::atomic<std::uint32_t> target_samples{JitterBuffer::initial_target};
  std::atomic<std::uint32_t> concealed{0}, late_dropped{0}, reordered{0}, underruns{0};
  std::atomic<std::uint64_t> backlog_removed{0};
  std::atomic<float> gain_left{0}, gain_right{0};
  std::atomic<bool> other_cell{false};    // out of hearing: another cell
  std::atomic<bool> beyond_range{false};  // out of hearing: too far for the speaker's range

  void publish() {
    const JitterCounters& c = buffer.counters();
    phase.store(buffer.phase(), std::memory_order_relaxed);
    depth_samples.store(static_cast<std::uint32_t>(buffer.depth_samples()), std::memory_order_relaxed);
    target_samples.store(static_cast<std::uint32_t>(buffer.target_samples()), std::memory_order_relaxed);
    concealed.store(c.concealed, std::memory_order_relaxed);
    late_dropped.store(c.late_dropped, std::memory_order_relaxed);
    reordered.store(c.reordered, std::memory_order_relaxed);
    underruns.store(c.underruns, std::memory_order_relaxed);
    backlog_removed.store(c.backlog_removed, std::memory_order_relaxed);
  }
};

}  // namespace vorna::audio
