#pragma once
// The one record through which the HTTP API, the position watchdog, the Mumble session and
// the audio engine share data. Each part is its own shared object with its own guard, so
// holders of one part never contend with holders of another; every part is built with the
// record and never replaced, only the values inside change.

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
#include "state/cell_id.h"
#include "state/roster.h"
#include "udp_voice/udp_stats.h"

// The audio engine sits above the state: the record holds its objects by pointer only.
namespace vorna::audio {
class Mixer;
class AudioEngine;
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
  base::Guarded<bool> mumble_connected{false};  // never goes back to false
};

inline constexpr float default_voice_range = 2100.0f;
inline constexpr float max_range_units = 10000.0f;

// The parts a Mumble connection works with. Every part exists from construction on: adding
// one is one line here, and a connection receives them all by name.
struct SessionShared {
  base::Shared<AudioSettings> settings = base::make_shared_guarded<AudioSettings>();
  std::shared_ptr<DiagCounters> diag = std::make_shared<DiagCounters>();
  std::shared_ptr<std::atomic<std::uint32_t>> mic_level =  // thousandths of full scale
      std::make_shared<std::atomic<std::uint32_t>>(0);
  // The devices, their streams and what is known about them. Start-up puts the engine in
  // before anything runs (it is built from the settings and meter above); without one, as
  // in tests of other parts, nothing plays or records.
  std::shared_ptr<audio::AudioEngine> audio_engine;
  base::Shared<std::optional<ListenerPos>> listener_pos = base::make_shared_guarded<std::optional<ListenerPos>>();
  base::Shared<float> voice_range = base::make_shared_guarded(default_voice_range);
  std::shared_ptr<Roster> roster = std::make_shared<Roster>();
  // Our own cell with its key, taken by the mix at every render without hashing the text.
  base::Shared<CellId> current_cell = base::make_shared_guarded<CellId>("unknown");
};

// The whole record: what a connection works with, plus what only the API and the watchdog use.
struct BridgeState : SessionShared {
  // The two shared-memory blocks are opened by start-up before anything else (creating the
  // overlay block can fail); the settings start from the player's saved ones. Throws
  // std::invalid_argument when a block is missing.
  BridgeState(std::string mumble_username, const AudioSettings& saved_settings,
              base::Shared<shared_blocks::MumbleLinkWriter> mumble_link,
              std::shared_ptr<shared_blocks::TalkingShm> talking_shm);

  std::string mumble_username;
  Clock::time_point started_at = Clock::now();
  base::Shared<shared_blocks::MumbleLinkWriter> mumble_link;
  base::Shared<std::optional<Clock::time_point>> last_pos_at =
      base::make_shared_guarded<std::optional<Clock::time_point>>();
  std::shared_ptr<shared_blocks::TalkingShm> talking_shm;
  base::Shared<std::optional<Clock::time_point>> last_talking_at =
      base::make_shared_guarded<std::optional<Clock::time_point>>();
};

}  // namespace vorna::state
