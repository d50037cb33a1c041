// POST /pos feeds Mumble Link, the watchdog, the positional mix and the cell announcements;
// POST /talking publishes the overlay's list of who is talking.
#include <algorithm>
#include <cmath>

#include "http_api/handlers.h"
#include "http_api/responses.h"
#include "shared_blocks/link_payload.h"

namespace vorna::http_api {

// The body's bound on cell ids is the one the rest of the bridge keeps to.
static_assert(max_text_member_bytes == state::max_cell_bytes);

Response post_pos(state::PlayerPosition& position, const PosBody& body) {
  if (!std::isfinite(body.x) || !std::isfinite(body.y) || !std::isfinite(body.z) || !std::isfinite(body.yaw)) {
    return refusal("non-finite floats in body");
  }
  // An empty text is the game's own answer and stays empty; only a missing one gets a default.
  position.post({.pos = {body.x, body.y, body.z, body.yaw},
                 .cell = body.cell_id.value_or(std::string(shared_blocks::default_cell)),
                 .player_name = body.player_name.value_or(std::string(shared_blocks::default_player_name))});
  return empty_response();
}

Response post_talking(state::TalkingBoard& talking, state::Clock::time_point started_at, const TalkingBody& body) {
  const auto elapsed = state::Clock::now() - started_at;
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());

  // The overlay has 16 slots; later identifiers are dropped, duplicates kept as sent.
  shared_blocks::TalkingShm::Slots slots{};
  const std::size_t count = std::min(body.formids.size(), slots.size());
  std::copy_n(body.formids.begin(), count, slots.begin());
  talking.block->write(static_cast<std::uint32_t>(count), slots, ms);

  talking.last_written_at.set(state::Clock::now());
  return empty_response();
}

}  // namespace vorna::http_api
