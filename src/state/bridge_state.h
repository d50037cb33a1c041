#pragma once
// The one record through which the HTTP API, the position watchdog, the Mumble session and
// the audio engine share data. Each part is its own shared object with its own guard, so
// holders of one part never contend with holders of another; no part is ever replaced,
// only the values inside change.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "shared_blocks/mumble_link_writer.h"
#include "shared_blocks/talking_shm.h"
#include "udp_voice/udp_stats.h"

// The audio engine sits above the state: the record holds its objects by pointer only.
namespace vorna::audio {
class Mixer;
class CaptureHandle;
class PlaybackHandle;
}  // namespace vorna::audio

namespace vorna::state {

using Clock = std::chrono::steady_clock;

struct AudioSettings {
  float gain_input = 1.0f;
  float gain_output = 1.0f;
  bool mute_input = true;
  bool mute_output = false;
  bool hard_mute = false;
  bool output_gate_open = false;
};

// The local player's position as last posted, unscaled game units; all four finite.
struct ListenerPos {
  float x = 0, y = 0, z = 0, yaw = 0;
};

struct DiagCounters {
  base::Guarded<std::shared_ptr<udp_voice::UdpStats>> udp_stats;
  base::Guarded<std::shared_ptr<audio::Mixer>> mixer;
  std::atomic<std::uint64_t> voice_packets_sent{0};
  std::atomic<std::uint64_t> voice_packets_recv{0};
  std::atomic<std::uint64_t> last_sent_ms{0};  // wall clock; 0 = never
  std::atomic<std::uint64_t> last_recv_ms{0};
  base::Guarded<bool> capture_ok{false};
  base::Guarded<bool> playback_ok{false};
  base::Guarded<bool> mumble_connected{false};  // never goes back to false
};

inline constexpr float default_voice_range = 2100.0f;
inline constexpr float max_range_units = 10000.0f;

struct BridgeState {
  std::string mumble_username;
  Clock::time_point started_at;
  base::Shared<shared_blocks::MumbleLinkWriter> mumble_link;
  base::Shared<std::optional<Clock::time_point>> last_pos_at;
  std::shared_ptr<shared_blocks::TalkingShm> talking_shm;
  base::Shared<std::optional<Clock::time_point>> last_talking_at;
  base::Shared<AudioSettings> settings;
  std::shared_ptr<DiagCounters> diag;
  std::shared_ptr<std::atomic<std::uint32_t>> mic_level;  // thousandths of full scale
  base::Shared<std::shared_ptr<audio::CaptureHandle>> capture;    // empty = no capture running
  base::Shared<std::shared_ptr<audio::PlaybackHandle>> playback;  // empty = no playback running
  base::Shared<std::optional<std::string>> playback_error;
  base::Shared<std::optional<ListenerPos>> listener_pos;
  base::Shared<float> voice_range;
  base::Shared<std::map<std::uint32_t, std::string>> user_names;  // Mumble session id -> user name
  base::Shared<std::map<std::string, float>> source_ranges;      // user name -> range in game units
  base::Shared<std::string> current_cell;
};

}  // namespace vorna::state
