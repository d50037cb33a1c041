#pragma once
// Whom our square goes to on a server with a voice grid. A square says where a player is, so it
// goes only to the players who need it, never to the whole server (but for the first of a
// connection, which is how the others learn that we are there at all):
//   - a player whose picture of where we are has grown too old: they are near us (within the
//     longest range anyone may have), or we have moved half the gap between us beyond that
//     range since they last heard from us;
//   - every 4 s, the players near us again (a text the server dropped is made good), and once
//     each player who announced a square but has never heard ours (a newcomer).
// The half-the-gap rule is what lets two players who walk towards each other from far apart
// find each other, though each knows only where the other was when they last exchanged
// squares. Both know those two squares (what each sent the other), so both work out the same
// gap, and each tells the other before its own moves use up half of it: while neither has, they
// are still more than that range apart. (Each looks again as soon as the gap changes, that is
// when the other's square arrives.) A far player thus learns our square the more coarsely the
// farther away they are.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "state/grid_square.h"
#include "state/roster.h"

namespace vorna::mumble_client {

class SquareGossip {
 public:
  // `reach`: in squares, how far the longest range anyone may have reaches, with its margins.
  explicit SquareGossip(std::int64_t reach) : reach_(reach) {}

  // Whom our square `ours` goes to now, among `others` (every session that announced a square;
  // `self` and those `left_out` are skipped): those who must hear it now, and with `repeat` the
  // players near us too. nullopt for everyone (nobody has heard ours yet). Sorted by session id.
  template <class LeftOut>
  std::optional<std::vector<std::uint32_t>> recipients(state::GridSquare ours,
                                                       const std::vector<state::Roster::SessionSquare>& others,
                                                       std::uint32_t self, LeftOut left_out, bool repeat) const {
    if (!told_anyone_) return std::nullopt;
    std::vector<std::uint32_t> chosen;
    for (const auto& other : others) {
      if (other.session == self || left_out(other)) continue;
      if (needs(ours, other, repeat)) chosen.push_back(other.session);
    }
    return chosen;
  }

  // Our square `ours` went to `recipients` (nullopt: to everyone in `others`). Sessions no
  // longer in `others` are forgotten.
  void sent(state::GridSquare ours, const std::optional<std::vector<std::uint32_t>>& recipients,
            const std::vector<state::Roster::SessionSquare>& others);

 private:
  bool needs(state::GridSquare ours, const state::Roster::SessionSquare& other, bool repeat) const;

  std::int64_t reach_;
  bool told_anyone_ = false;
  std::map<std::uint32_t, state::GridSquare> told_;  // session -> the square of ours it last heard
};

}  // namespace vorna::mumble_client
