/*
 * Builds the shared record from what start-up already opened, swapping the caller's position and
 * overlay block into parts that the member initialisers have just made.
 */
#include "state/bridge_state.h"

#include <stdexcept>
#include <utility>

namespace vorna::state {

BridgeState::BridgeState(std::string mumble_username, const AudioSettings& saved_settings,
                         std::shared_ptr<PlayerPosition> player_position,
                         std::shared_ptr<shared_blocks::TalkingShm> talking_shm)
    : mumble_username(std::move(mumble_username)) {
  if (!player_position || !talking_shm) throw std::invalid_argument("BridgeState needs both shared-memory blocks");
  // Replaces the default PlayerPosition, which has no link writer, before anyone can have copied
  // the pointer.
  position = std::move(player_position);
  talking->block = std::move(talking_shm);
  settings->set(saved_settings);
}

}  // namespace vorna::state
