// Whom our square goes to: never to the whole server after the first, and yet every two players
// who come within the longest range of each other know each other's square, however they moved
// while far apart (what the voice targets are made from).

#include "mumble_client/square_gossip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <vector>

namespace vorna::mumble_client {
namespace {

using state::GridSquare;
constexpr std::int64_t reach = 3;

// Bridges that hear each other's squares the way the server relays them: each sends to the
// sessions its gossip names (everyone for the first) and each receiver keeps the last square
// heard from each sender.
struct Town {
  struct Player {
    GridSquare square;
    SquareGossip gossip{reach};
    std::map<std::uint32_t, GridSquare> heard;  // sender -> the last square it told us
  };
  std::map<std::uint32_t, Player> players;
  std::map<std::uint32_t, int> texts_received;

  std::vector<state::Roster::SessionSquare> known_by(std::uint32_t id) const {
    std::vector<state::Roster::SessionSquare> known;
    for (const auto& [sender, square] : players.at(id).heard) known.push_back({sender, square, std::nullopt});
    return known;
  }
  // One look of player `id`, as its 100-ms tick does; true when it sent something.
  bool look(std::uint32_t id, bool repeat = false) {
    Player& player = players.at(id);
    const auto others = known_by(id);
    const auto recipients = player.gossip.recipients(player.square, others, id, [](const auto&) { return false; }, repeat);
    if (recipients && recipients->empty()) return false;
    for (auto& [other_id, other] : players) {
      const bool to_them = !recipients || std::count(recipients->begin(), recipients->end(), other_id) > 0;
      if (other_id == id || !to_them) continue;
      other.heard[id] = player.square;
      ++texts_received[other_id];
    }
    player.gossip.sent(player.square, recipients, others);
    return true;
  }
  // Everyone looks until nobody has anything more to say (what the ticks do within a second);
  // with `repeat`, everyone's 4-s repeat comes after the first look.
  void settle(bool repeat = false) {
    for (auto& [id, player] : players) look(id);
    if (repeat) {
      for (auto& [id, player] : players) look(id, true);
    }
    for (int round = 0; round < 20; ++round) {
      bool any = false;
      for (auto& [id, player] : players) any |= look(id);
      if (!any) return;
    }
    FAIL() << "the gossip did not settle";
  }
};

TEST(SquareGossip, PlayersWhoComeNearKnowEachOthersSquareHoweverTheyMovedApart) {
  std::mt19937 random(7);
  for (int town_number = 0; town_number < 20; ++town_number) {
    Town town;
    std::uniform_int_distribution<int> spot(-20, 20);
    for (std::uint32_t id = 1; id <= 12; ++id) {
      town.players[id].square = {spot(random), spot(random)};
      town.settle(true);  // each joins, announces itself and hears from the others at their repeat
    }
    std::uniform_int_distribution<int> who(1, 12), step(-1, 1), teleport(0, 40);
    for (int move = 0; move < 600; ++move) {
      Town::Player& mover = town.players.at(static_cast<std::uint32_t>(who(random)));
      if (teleport(random) == 0) {
        mover.square = {spot(random), spot(random)};
      } else {
        mover.square.x += step(random);
        mover.square.y += step(random);
      }
      town.settle();
      for (const auto& [a_id, a] : town.players) {
        for (const auto& [b_id, b] : town.players) {
          if (a_id == b_id || state::squares_apart(a.square, b.square) > reach) continue;
          ASSERT_TRUE(a.heard.contains(b_id));
          ASSERT_EQ(a.heard.at(b_id), b.square) << "town " << town_number << ", move " << move << ": " << a_id
                                                << " has an old square of " << b_id << ", who is near";
        }
      }
    }
  }
}

TEST(SquareGossip, FarPlayersHearOurMovesOnlyNowAndThenAndNearOnesAtEveryStep) {
  Town town;
  town.players[1].square = {0, 0};    // walks east
  town.players[2].square = {2, 0};    // near
  town.players[3].square = {40, 0};   // far
  town.settle(true);
  town.texts_received.clear();
  for (int x = 1; x <= 10; ++x) {
    town.players[1].square.x = -x;  // walks west, away from both
    town.settle();
  }
  // The near player heard every step until the walker was out of reach, the far one only when
  // half the gap beyond the longest range had been walked.
  EXPECT_GE(town.texts_received[2], 2);
  EXPECT_LE(town.texts_received[3], 1);
  const int far_before = town.texts_received[3];
  for (int repeat = 0; repeat < 5; ++repeat) town.look(1, true);
  EXPECT_EQ(town.texts_received[3], far_before) << "repeats go to the players near us only";
}

TEST(SquareGossip, TheFirstSquareGoesToEveryoneAndANewcomerHearsOursOnce) {
  Town town;
  town.players[1].square = {0, 0};
  ASSERT_TRUE(town.look(1));  // nobody told yet: everyone
  town.players[2].square = {30, 30};
  town.settle();
  EXPECT_FALSE(town.players[2].heard.contains(1)) << "a newcomer waits for our repeat";
  town.settle(true);
  EXPECT_EQ(town.players[2].heard.at(1), (GridSquare{0, 0})) << "the far newcomer heard us";
  EXPECT_FALSE(town.look(1)) << "and hears nothing more while we stand still";
  EXPECT_FALSE(town.look(1, true));
}

}  // namespace
}  // namespace vorna::mumble_client
