#pragma once
// The playback speaker table: one entry per remote speaker, shared by the session (which
// feeds decoded voice in), the playback callback (which renders it) and the diagnostics.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorna::voice {

struct SpeakerPosition { float x, y, z; };

struct SpeakerState {
  std::vector<std::int16_t> queue;  // 48 kHz mono, decoded and not yet mixed
  std::optional<std::string> cell;
  std::optional<SpeakerPosition> position;
  std::optional<float> range;
  std::uint32_t underruns = 0;  // saturating
  bool priming = true;
};

class Mixer {
 public:
  // Sum of all speakers' underruns, wrapping at 2^32 like the counter it reports.
  std::uint32_t total_underruns() const {
    std::lock_guard lock(speakers_mutex_);
    std::uint32_t sum = 0;
    for (const auto& [session, speaker] : speakers_) sum += speaker.underruns;
    return sum;
  }

  std::uint32_t priming_count() const {
    std::lock_guard lock(speakers_mutex_);
    std::uint32_t count = 0;
    for (const auto& [session, speaker] : speakers_) count += speaker.priming ? 1 : 0;
    return count;
  }

 protected:
  mutable std::mutex speakers_mutex_;
  std::map<std::uint32_t, SpeakerState> speakers_;
};

}  // namespace vorna::voice
