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

#include "bridge/guarded.h"
#include "talking_shm/mumble_link_writer.h"
#include "talking_shm/talking_shm.h"
#include "udp_voice/udp_stats.h"
#include "voice/device_handles.h"
#include "voice/mixer.h"

namespace vorna::bridge {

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
  Guarded<std::shared_ptr<udp_voice::UdpStats>> udp_stats;
  Guarded<std::shared_ptr<voice::Mixer>> mixer;
  std::atomic<std::uint64_t> voice_packets_sent{0};
  std::atomic<std::uint64_t> voice_packets_recv{0};
  std::atomic<std::uint64_t> last_sent_ms{0};  // wall clock; 0 = never
  std::atomic<std::uint64_t> last_recv_ms{0};
  Guarded<bool> capture_ok{false};
  Guarded<bool> playback_ok{false};
  Guarded<bool> mumble_connected{false};  // never goes back to false
};

inline constexpr float default_voice_range = 2100.0f;
inline constexpr float max_range_units = 10000.0f;

struct BridgeState {
  std::string mumble_username;
  Clock::time_point started_at;
  Shared<talking_shm::MumbleLinkWriter> mumble_link;
  Shared<std::optional<Clock::time_point>> last_pos_at;
  std::shared_ptr<talking_shm::TalkingShm> talking_shm;
  Shared<std::optional<Clock::time_point>> last_talking_at;
  Shared<AudioSettings> settings;
  std::shared_ptr<DiagCounters> diag;
  std::shared_ptr<std::atomic<std::uint32_t>> mic_level;  // thousandths of full scale
  Shared<std::shared_ptr<voice::CaptureHandle>> capture;    // empty = no capture running
  Shared<std::shared_ptr<voice::PlaybackHandle>> playback;  // empty = no playback running
  Shared<std::optional<std::string>> playback_error;
  Shared<std::optional<ListenerPos>> listener_pos;
  Shared<float> voice_range;
  Shared<std::map<std::uint32_t, std::string>> user_names;  // Mumble session id -> user name
  Shared<std::map<std::string, float>> source_ranges;      // user name -> range in game units
  Shared<std::string> current_cell;
};

}  // namespace vorna::bridge
