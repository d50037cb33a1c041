#pragma once
// The local player's whereabouts as the game last posted them: position, cell, the Mumble Link
// block that shows them to other programs, and when. One owner keeps them under one lock, so
// nobody reads the cell of one post with the position of another, and the watchdog never
// zeroes Mumble Link just after a fresh post.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "state/audio_settings.h"
#include "state/cell_id.h"

namespace vorna::shared_blocks {
class MumbleLinkWriter;
}

namespace vorna::state {

using Clock = std::chrono::steady_clock;

class PlayerPosition {
 public:
  // One POST /pos, checked (all four numbers finite, texts within their bounds).
  struct Post {
    ListenerPos pos{};
    std::string cell{};
    std::string player_name{};
  };

  // Without a Mumble Link writer nothing is published (tests of other parts).
  PlayerPosition();
  // link: the opened Mumble Link writer.
  explicit PlayerPosition(std::unique_ptr<shared_blocks::MumbleLinkWriter> link);
  ~PlayerPosition();
  PlayerPosition(const PlayerPosition&) = delete;
  PlayerPosition& operator=(const PlayerPosition&) = delete;

  // Takes everything one post brings at once: position, cell, Mumble Link and the time.
  void post(const Post& post, Clock::time_point at = Clock::now());

  std::optional<ListenerPos> listener() const;
  CellId cell() const;
  std::optional<Clock::time_point> posted_at() const;

  // For the mix on the playback thread, which must never wait: reads the position and the
  // cell's key only when the lock is free at once; false (nothing read) otherwise.
  bool try_read(std::optional<ListenerPos>& listener, std::uint64_t& cell_key) const;

  // Zeroes Mumble Link when is_stale says so of the last post's time (none: never posted),
  // asked under the same lock as a post takes; true when it did.
  bool deactivate_link_if(const std::function<bool(std::optional<Clock::time_point> posted_at)>& is_stale);

 private:
  mutable std::mutex mutex_;
  std::optional<ListenerPos> listener_;
  CellId cell_;
  std::optional<Clock::time_point> posted_at_;
  std::unique_ptr<shared_blocks::MumbleLinkWriter> link_;
};

}  // namespace vorna::state
