// POST /pos feeds Mumble Link, the watchdog, the positional mix and the cell announcements;
// POST /talking publishes the overlay's list of who is talking.
#include <algorithm>
#include <cmath>
#include <utility>

#include "http_api/handlers.h"
#include "http_api/responses.h"
#include "shared_blocks/link_payload.h"

namespace vorna::http_api {

// The body's bound on cell ids is the one the rest of the bridge keeps to.
static_assert(max_text_member_bytes == state::max_cell_bytes);

Response post_pos(const BridgeState& state, const PosBody& body) {
  if (!std::isfinite(body.x) || !std::isfinite(body.y) || !std::isfinite(body.z) || !std::isfinite(body.yaw)) {
    return refusal("non-finite floats in body");
  }
  // An empty text is the game's own answer and stays empty; only a missing one gets a default.
  const std::string cell = body.cell_id.value_or(std::string(shared_blocks::default_cell));
  const std::string name = body.player_name.value_or(std::string(shared_blocks::default_player_name));

  const shared_blocks::LinkVectors vectors = shared_blocks::link_vectors(body.x, body.y, body.z, body.yaw);
  const std::vector<std::uint8_t> context = shared_blocks::link_context(cell);
  const std::string identity = shared_blocks::link_identity(name, cell);
  // Its key is computed here, once, not by the mix at every render.
  state::CellId current_cell(cell);

  // One lock at a time, in this order; concurrent posts may interleave and the last one wins.
  state.current_cell->set(std::move(current_cell));
  state.mumble_link->with([&](shared_blocks::MumbleLinkWriter& writer) {
    writer.set_context(context);
    writer.set_identity(identity);
    writer.update(vectors, vectors);
  });
  state.last_pos_at->set(state::Clock::now());
  state.listener_pos->set(state::ListenerPos{body.x, body.y, body.z, body.yaw});
  return empty_response();
}

Response post_talking(const BridgeState& state, const TalkingBody& body) {
  const auto elapsed = state::Clock::now() - state.started_at;
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  // The overlay has 16 slots; later identifiers are dropped, duplicates kept as sent.
  shared_blocks::TalkingShm::Slots slots{};
  const std::size_t count = std::min(body.formids.size(), slots.size());
  std::copy_n(body.formids.begin(), count, slots.begin());
  state.talking_shm->write(static_cast<std::uint32_t>(count), slots, ms);

  state.last_talking_at->set(state::Clock::now());
  return empty_response();
}

}  // namespace vorna::http_api
