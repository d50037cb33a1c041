#include "state/bridge_state.h"

#include <stdexcept>
#include <utility>

namespace vorna::state {

BridgeState::BridgeState(std::string mumble_username, const AudioSettings& saved_settings,
                         base::Shared<shared_blocks::MumbleLinkWriter> mumble_link,
                         std::shared_ptr<shared_blocks::TalkingShm> talking_shm)
    : mumble_username(std::move(mumble_username)),
      mumble_link(std::move(mumble_link)),
      talking_shm(std::move(talking_shm)) {
  if (!this->mumble_link || !this->talking_shm) throw std::invalid_argument("BridgeState needs both shared-memory blocks");
  settings->set(saved_settings);
}

}  // namespace vorna::state
