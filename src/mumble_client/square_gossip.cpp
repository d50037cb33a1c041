#include "mumble_client/square_gossip.h"

#include <algorithm>

namespace vorna::mumble_client {

bool SquareGossip::needs(state::GridSquare ours, const state::Roster::SessionSquare& other, bool repeat) const {
  const auto told = told_.find(other.session);
  // A newcomer hears ours with the next repeat: the server lets each user send only about a
  // text a second, and one sent for each player who joins would crowd out the announcements.
  if (told == told_.end()) return repeat;
  if (repeat && state::squares_apart(ours, other.square) <= reach_) return true;
  // The gap as both of us know it: between the squares we last sent each other.
  const std::int64_t gap = state::squares_apart(told->second, other.square);
  const std::int64_t moved = state::squares_apart(ours, told->second);
  return moved > 0 && 2 * moved >= gap - reach_;
}

void SquareGossip::sent(state::GridSquare ours, const std::optional<std::vector<std::uint32_t>>& recipients,
                        const std::vector<state::Roster::SessionSquare>& others) {
  std::map<std::uint32_t, state::GridSquare> told;
  for (const auto& other : others) {
    const bool now = !recipients || std::binary_search(recipients->begin(), recipients->end(), other.session);
    if (now) {
      told.emplace(other.session, ours);
    } else if (const auto before = told_.find(other.session); before != told_.end()) {
      told.emplace(*before);
    }
  }
  told_ = std::move(told);
  told_anyone_ = true;
}

}  // namespace vorna::mumble_client
