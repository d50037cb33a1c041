#pragma once
// The speaker table and the positional mix. The session feeds decoded voice in per speaker
// (`add_voice`); the playback callback renders the sum at 48 kHz (`render`); the
// diagnostics read the underrun and priming totals. One mutex guards the table and is held
// by each of them only for its own step.
//
// A speaker is heard once its queue holds 60 ms (or one render's worth, if larger), is
// silenced for one render and goes back to priming when its queue runs short, is consumed
// but silent in another known cell, and is attenuated and panned by its distance and
// direction from the listener.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "audio/ring_buffer.h"
#include "base/guarded.h"

namespace vorna::state {
struct ListenerPos;
}

namespace vorna::audio {

inline constexpr std::size_t speaker_queue_limit = 48000;  // one second at 48 kHz
inline constexpr std::size_t priming_samples = 2880;       // 60 ms
inline constexpr float default_speaker_range = 2100.0f;
inline constexpr float max_speaker_range = 10000.0f;

struct SpeakerPosition {
  float x = 0, y = 0, z = 0;
  friend bool operator==(const SpeakerPosition&, const SpeakerPosition&) = default;
};

struct SpeakerState {
  RingBuffer<std::int16_t> queue{speaker_queue_limit};  // 48 kHz mono, decoded and not yet mixed
  std::optional<std::string> cell;
  std::optional<SpeakerPosition> position;
  std::optional<float> range;
  std::uint32_t underruns = 0;  // saturating
  bool priming = true;
};

struct StereoGain {
  float left = 1.0f;
  float right = 1.0f;
};

// Where the listener is and where it faces; the yaw's cosine and sine are taken once per render.
struct ListenerView {
  float x = 0, y = 0, z = 0;
  float cos_yaw = 1, sin_yaw = 0;
  static ListenerView facing(float x, float y, float z, float yaw);
};

// Distance attenuation and pan of a speaker at `speaker`; range is the speaker's announced
// range (2100 when absent).
StereoGain speaker_gains(const ListenerView& listener, const SpeakerPosition& speaker, std::optional<float> range);

// Per-caller buffers of the render, so that it allocates nothing.
struct RenderScratch {
  std::string cell;
  RenderScratch() { cell.reserve(256); }
};

// A copy of one speaker's state for the diagnostics and tests.
struct SpeakerSnapshot {
  std::size_t queued = 0;
  std::optional<std::string> cell;
  std::optional<SpeakerPosition> position;
  std::optional<float> range;
  std::uint32_t underruns = 0;
  bool priming = true;
};

class Mixer {
 public:
  Mixer(base::Shared<std::optional<state::ListenerPos>> listener_pos, base::Shared<std::string> current_cell);

  // Appends decoded samples (at most 2880) for a speaker, creating its state on first use,
  // and updates what the packet and the session know of it: a position replaces the old
  // one; a finite range above 0 replaces it (capped at 10000); a cell replaces it. The
  // queue keeps its newest 48000 samples.
  void add_voice(std::uint32_t session, std::span<const std::int16_t> samples,
                 const std::optional<SpeakerPosition>& position, std::optional<float> range,
                 const std::optional<std::string>& cell);

  // Fills left and right (same length n) with the mix of n frames at 48 kHz in [-1, 1],
  // consuming n samples from every speaker that plays. Allocates nothing once scratch has
  // room for the current cell's name.
  void render(std::span<float> left, std::span<float> right, RenderScratch& scratch);

  std::optional<SpeakerSnapshot> speaker(std::uint32_t session) const;
  // Sum of all speakers' underruns, wrapping at 2^32 like the counter it reports.
  std::uint32_t total_underruns() const;
  std::uint32_t priming_count() const;

 private:
  base::Shared<std::optional<state::ListenerPos>> listener_pos_;
  base::Shared<std::string> current_cell_;
  mutable std::mutex speakers_mutex_;
  std::map<std::uint32_t, SpeakerState> speakers_;
};

}  // namespace vorna::audio
