#pragma once
// The record through which the HTTP API, the watchdog and the Mumble session share values.
// Each part is its own shared object with its own guard, so holders of one part never
// contend with holders of another; every part is built with the record and never replaced,
// only the values inside change. The audio engine and the mixer are not in it: the app hands
// them to those who use them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "shared_blocks/talking_shm.h"
#include "state/audio_settings.h"
#include "state/cell_id.h"
#include "state/player_position.h"
#include "state/player_volume_file.h"
#include "state/roster.h"
#include "udp_voice/udp_stats.h"

namespace vorna::state {

enum class VoiceRouting : std::uint8_t { everyone, by_place, refused };

struct DiagCounters {
  base::Guarded<std::shared_ptr<udp_voice::UdpStats>> udp_stats;
  std::atomic<std::uint64_t> voice_packets_sent{0};
  std::atomic<std::uint64_t> voice_packets_recv{0};
  std::atomic<std::uint64_t> last_sent_ms{0};  // wall clock; 0 = never
  std::atomic<std::uint64_t> last_recv_ms{0};
  base::Guarded<bool> mumble_connected{false};  // never goes back to false
  // Who hears our voice on this connection: everyone (no voice grid on the server), only the
  // players near us (the grid's size in game units, and how many sessions our voice targets
  // now), or everyone because the server refused a step of it.
  std::atomic<VoiceRouting> voice_routing{VoiceRouting::everyone};
  std::atomic<float> place_grid_units{0};
  std::atomic<std::uint32_t> place_listeners{0};
};

// The parts a Mumble connection works with. Every part exists from construction on: adding
// one is one line here, and a connection receives them all by name.
struct SessionShared {
  base::Shared<AudioSettings> settings = base::make_shared_guarded<AudioSettings>();
  std::shared_ptr<DiagCounters> diag = std::make_shared<DiagCounters>();
  std::shared_ptr<std::atomic<std::uint32_t>> mic_level =  // thousandths of full scale
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<PlayerPosition> position = std::make_shared<PlayerPosition>();
  base::Shared<float> voice_range = base::make_shared_guarded(default_voice_range);
  std::shared_ptr<Roster> roster = std::make_shared<Roster>();
};

// The overlay's list of who is talking, as POST /talking last wrote it.
struct TalkingBoard {
  std::shared_ptr<shared_blocks::TalkingShm> block;
  base::Guarded<std::optional<Clock::time_point>> last_written_at;
};

// The whole record: what a connection works with, plus what only the API and the watchdog use.
struct BridgeState : SessionShared {
  // The two shared-memory blocks are opened by start-up before anything else (creating the
  // overlay block can fail); the settings start from the player's saved ones. Throws
  // std::invalid_argument when the overlay block is missing.
  BridgeState(std::string mumble_username, const AudioSettings& saved_settings,
              std::shared_ptr<PlayerPosition> player_position,
              std::shared_ptr<shared_blocks::TalkingShm> talking_shm);

  std::string mumble_username;
  Clock::time_point started_at = Clock::now();
  std::shared_ptr<TalkingBoard> talking = std::make_shared<TalkingBoard>();
  std::shared_ptr<PlayerVolumeFile> volume_file = std::make_shared<PlayerVolumeFile>();
};

}  // namespace vorna::state
