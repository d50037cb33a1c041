/*
 * Keeps the last post's position, cell and time under one mutex and mirrors each post into Mumble
 * Link when a writer was given. A post prepares its values first, then stores and publishes them
 * in one locked step. The plain getters each lock for a single field, so two calls in a row may
 * straddle a post; try_read takes position and cell key as a pair.
 */
#include "state/player_position.h"

#include <utility>
#include <vector>

#include "shared_blocks/link_payload.h"
#include "shared_blocks/mumble_link_writer.h"

namespace vorna::state {

PlayerPosition::PlayerPosition() = default;

PlayerPosition::PlayerPosition(std::unique_ptr<shared_blocks::MumbleLinkWriter> link) : link_(std::move(link)) {}

// Defined here, where the writer's type is complete, because unique_ptr must be able to delete it.
PlayerPosition::~PlayerPosition() = default;

void PlayerPosition::post(const Post& post, Clock::time_point at) {
  // Everything that takes time is made before the lock: the link's texts and vectors, and the
  // cell's key, which the mix then compares without hashing the text.
  const shared_blocks::LinkVectors vectors =
      shared_blocks::link_vectors(post.pos.x, post.pos.y, post.pos.z, post.pos.yaw);
  const std::vector<std::uint8_t> context = shared_blocks::link_context(post.cell);
  const std::string identity = shared_blocks::link_identity(post.player_name, post.cell);
  CellId cell(post.cell);

  std::lock_guard lock(mutex_);
  listener_ = post.pos;
  cell_ = std::move(cell);
  posted_at_ = at;
  if (link_) {
    link_->set_context(context);
    link_->set_identity(identity);
    link_->update(vectors, vectors);
  }
}

std::optional<ListenerPos> PlayerPosition::listener() const {
  std::lock_guard lock(mutex_);
  return listener_;
}

CellId PlayerPosition::cell() const {
  std::lock_guard lock(mutex_);
  return cell_;
}

std::optional<Clock::time_point> PlayerPosition::posted_at() const {
  std::lock_guard lock(mutex_);
  return posted_at_;
}

bool PlayerPosition::try_read(std::optional<ListenerPos>& listener, std::uint64_t& cell_key) const {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  listener = listener_;
  cell_key = cell_.key();
  return true;
}

bool PlayerPosition::deactivate_link_if(
    const std::function<bool(std::optional<Clock::time_point> posted_at)>& is_stale) {
  std::lock_guard lock(mutex_);
  if (!is_stale(posted_at_)) return false;
  // Without a writer there is nothing to zero, yet the result is still true: it reports that the
  // post was judged stale.
  if (link_) link_->deactivate();
  return true;
}

}  // namespace vorna::state
