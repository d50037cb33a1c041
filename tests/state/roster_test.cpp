// The roster's bounds: whatever the server, other players or the API send, names, users and
// the ranges and cells of absent names stay within their limits, and what the mix looks up
// per packet is the cell's key, never its text.

#include "state/roster.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorna::state {
namespace {

TEST(Roster, NamesAreCutBetweenCharactersAtTheLimit) {
  const std::string e_acute = "\xC3\xA9";
  const struct {
    std::string name;
    std::string kept;
  } cases[] = {
      {std::string(max_name_bytes, 'a'), std::string(max_name_bytes, 'a')},
      {std::string(max_name_bytes + 1, 'a'), std::string(max_name_bytes, 'a')},
      {std::string(max_name_bytes - 1, 'a') + e_acute, std::string(max_name_bytes - 1, 'a')},
      {std::string(max_name_bytes - 2, 'a') + e_acute + "tail", std::string(max_name_bytes - 2, 'a') + e_acute},
      {std::string(5'000'000, 'z'), std::string(max_name_bytes, 'z')},
  };
  for (const auto& c : cases) {
    Roster roster;
    roster.set_name(1, c.name);
    roster.set_range(c.name, 500.0f);  // the game's name for the same player, cut the same way
    EXPECT_EQ(roster.names().at(1), c.kept);
    EXPECT_EQ(roster.ranges(), (std::map<std::string, float>{{c.kept, 500.0f}}));
    EXPECT_EQ(roster.speaker(1).range, 500.0f);
  }
}

TEST(Roster, TracksAtMostMaxUsersSessionsAndLetsKnownOnesRename) {
  Roster roster;
  for (std::uint32_t session = 0; session < max_users; ++session) {
    ASSERT_TRUE(roster.set_name(session, "user" + std::to_string(session)));
  }
  EXPECT_FALSE(roster.set_name(max_users, "one too many"));
  EXPECT_FALSE(roster.speaker(max_users).known);
  EXPECT_FALSE(roster.announce_range(max_users, 300.0f));
  EXPECT_TRUE(roster.set_name(7, "renamed"));  // a known session may still change its name
  EXPECT_EQ(roster.names().at(7), "renamed");
  EXPECT_EQ(roster.names().size(), max_users);

  roster.remove_user(0);
  EXPECT_TRUE(roster.set_name(max_users, "late"));
  EXPECT_TRUE(roster.speaker(max_users).known);
}

// Absent names (players who left, names nobody used yet) keep their range and cell, up to
// max_absent_names of them; then the one written or left longest ago goes. Connected players
// never lose theirs.
TEST(Roster, AbsentNamesAreBoundedOldestFirstAndConnectedOnesAreKept) {
  Roster roster;
  roster.set_name(1, "alice");
  roster.set_range("alice", 400.0f);
  roster.set_name(2, "bob");
  ASSERT_TRUE(roster.announce_cell(2, "cave"));
  roster.set_range("early", 100.0f);  // set by the game before anyone named so connected
  roster.remove_user(2);              // bob leaves after "early" was set: "early" is older

  for (int i = 0; i < 50'000; ++i) roster.set_range("ghost" + std::to_string(i), 700.0f);

  const auto ranges = roster.ranges();
  EXPECT_EQ(ranges.size(), max_absent_names + 1);  // 256 absent names and alice
  EXPECT_EQ(ranges.at("alice"), 400.0f);
  EXPECT_FALSE(ranges.contains("early"));
  EXPECT_TRUE(ranges.contains("ghost49999"));
  EXPECT_TRUE(ranges.contains("ghost" + std::to_string(50'000 - max_absent_names)));
  EXPECT_FALSE(ranges.contains("ghost" + std::to_string(50'000 - max_absent_names - 1)));
  EXPECT_TRUE(roster.cells().empty());  // bob's cell went with the flood
  EXPECT_TRUE(roster.speaker(1).range);

  // A player who left comes back under the same name and finds what was kept.
  Roster kept;
  kept.set_name(3, "carol");
  kept.announce_cell(3, "market");
  kept.announce_range(3, 900.0f);
  kept.remove_user(3);
  kept.set_name(4, "carol");
  EXPECT_EQ(kept.speaker(4).range, 900.0f);
  EXPECT_EQ(kept.speaker(4).cell, cell_key("market"));
}

TEST(Roster, ANewConnectionForgetsSessionIdsAndKeepsRangesAndCells) {
  Roster roster;
  roster.set_name(5, "dave");
  roster.announce_range(5, 250.0f);
  roster.announce_cell(5, "inn");
  roster.set_name(6, "erin");  // nothing but a name: nothing to keep
  roster.new_connection();
  EXPECT_TRUE(roster.names().empty());
  EXPECT_FALSE(roster.speaker(5).known);
  EXPECT_EQ(roster.ranges(), (std::map<std::string, float>{{"dave", 250.0f}}));
  EXPECT_EQ(roster.cells(), (std::map<std::string, std::string>{{"dave", "inn"}}));
  roster.set_name(9, "dave");
  EXPECT_EQ(roster.speaker(9).cell, cell_key("inn"));
}

// The received-voice path gets the cell's key, made when the cell was announced; the text is
// only for the tables' copies.
TEST(Roster, SpeakerCarriesTheCellKeyAndRenamesFollowTheName) {
  Roster roster;
  roster.set_name(1, "frank");
  EXPECT_EQ(roster.speaker(1).cell, std::nullopt);
  roster.announce_cell(1, CellId(std::string(max_cell_bytes, 'c')));
  EXPECT_EQ(roster.speaker(1).cell, cell_key(std::string(max_cell_bytes, 'c')));
  roster.announce_cell(1, "unknown");
  EXPECT_EQ(roster.speaker(1).cell, unknown_cell);

  roster.set_name(2, "gina");
  roster.announce_range(2, 800.0f);
  roster.set_name(1, "gina");  // two sessions, one name: they share the facts
  EXPECT_EQ(roster.speaker(1).range, 800.0f);
  roster.set_name(2, "hank");
  EXPECT_EQ(roster.speaker(1).range, 800.0f);
  EXPECT_FALSE(roster.speaker(2).range);
}

// The player's volumes are choices: kept by name across reconnects and floods of absent names,
// at most max_player_volumes of them, and a name back at the default is forgotten.
TEST(Roster, VolumesAreKeptByNameBoundedAndForgottenAtTheDefault) {
  Roster roster;
  roster.set_name(1, "ivy");
  ASSERT_TRUE(roster.set_volume("ivy", {0.5f, false}));
  ASSERT_TRUE(roster.set_volume("jack", {1.0f, true}));  // not connected yet
  for (int i = 0; i < 5'000; ++i) roster.set_range("ghost" + std::to_string(i), 700.0f);
  roster.remove_user(1);
  roster.new_connection();
  roster.set_name(7, "jack");
  EXPECT_EQ(roster.speaker(7).volume, (PlayerVolume{1.0f, true}));
  EXPECT_EQ(roster.volumes(), (std::map<std::string, PlayerVolume>{{"ivy", {0.5f, false}}, {"jack", {1.0f, true}}}));
  EXPECT_EQ(roster.ranges().size(), max_absent_names) << "names with a volume do not count against the absent ones";

  for (std::size_t i = 2; i < max_player_volumes; ++i) {
    ASSERT_TRUE(roster.set_volume("fan" + std::to_string(i), {0.1f, false}));
  }
  EXPECT_FALSE(roster.set_volume("one too many", {0.1f, false}));
  EXPECT_TRUE(roster.set_volume("ivy", {1.5f, false})) << "a name that has one may change it";
  EXPECT_TRUE(roster.set_volume("ivy", {}));
  EXPECT_TRUE(roster.set_volume("one too many", {0.1f, false})) << "ivy's place was given back";
  EXPECT_EQ(roster.volumes().size(), max_player_volumes);
  EXPECT_FALSE(roster.volumes().contains("ivy"));
}

// Where a connected player's range comes from: an announcement replaces what the game set.
TEST(Roster, PlayersTellWhereTheirRangeComesFrom) {
  Roster roster;
  roster.set_name(1, "kim");
  roster.set_name(2, "lou");
  roster.set_name(3, "max");
  roster.set_range("kim", 500.0f);
  roster.set_range("lou", 500.0f);
  roster.announce_range(2, 900.0f);
  roster.announce_cell(3, "mine");
  const auto players = roster.players();
  ASSERT_EQ(players.size(), 3u);
  EXPECT_EQ(players[0].range_source, RangeSource::set);
  EXPECT_EQ(players[1].range_source, RangeSource::announced);
  EXPECT_EQ(players[1].range, 900.0f);
  EXPECT_EQ(players[2].range_source, RangeSource::none);
  EXPECT_EQ(players[2].cell->text(), "mine");
}

// Whom a talker's voice goes to on a server with a voice grid: the sessions whose announced
// square is near enough and that are not in another cell, by the mix's own rule.
TEST(Roster, SessionsNearAreTheAnnouncedSquaresWithinReachOutsideOtherCells) {
  Roster roster;
  const struct {
    std::uint32_t session;
    const char* name;
    std::optional<GridSquare> square;
    std::optional<const char*> cell;
  } players[] = {
      {1, "self", GridSquare{0, 0}, "town"},
      {2, "same square", GridSquare{0, 0}, "town"},
      {3, "diagonal", GridSquare{-1, 1}, "town"},
      {4, "two away", GridSquare{2, 0}, "town"},
      {5, "another cell", GridSquare{0, 0}, "dungeon"},
      {6, "no cell announced", GridSquare{1, 0}, std::nullopt},
      {7, "cell unknown", GridSquare{0, -1}, "unknown"},
      {8, "no square", std::nullopt, "town"},
  };
  for (const auto& p : players) {
    roster.set_name(p.session, p.name);
    if (p.square) roster.announce_square(p.session, *p.square);
    if (p.cell) roster.announce_cell(p.session, CellId(*p.cell));
  }
  EXPECT_EQ(roster.sessions_near("town", {0, 0}, 1, 100, 1), (std::vector<std::uint32_t>{2, 3, 6, 7}));
  EXPECT_EQ(roster.sessions_near("town", {0, 0}, 2, 100, 1), (std::vector<std::uint32_t>{2, 3, 4, 6, 7}));
  // Where we are "unknown" nobody is in another cell.
  EXPECT_EQ(roster.sessions_near("unknown", {0, 0}, 1, 100, 1), (std::vector<std::uint32_t>{2, 3, 5, 6, 7}));
  // Over the limit the nearest squares stay.
  EXPECT_EQ(roster.sessions_near("town", {2, 0}, 2, 1, 1), (std::vector<std::uint32_t>{4}));
  // A player who left is nobody's listener; one back under the same name has its square again.
  roster.remove_user(2);
  EXPECT_EQ(roster.sessions_near("town", {0, 0}, 0, 100, 1), (std::vector<std::uint32_t>{}));
  roster.set_name(9, "same square");
  EXPECT_EQ(roster.sessions_near("town", {0, 0}, 0, 100, 1), (std::vector<std::uint32_t>{9}));
}

}  // namespace
}  // namespace vorna::state
