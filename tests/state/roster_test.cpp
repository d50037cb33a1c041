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

  // A player who left comes back under the same name and finds the range that was kept; where
  // they were went with them, so a newcomer with that name sits in no cell and on no square.
  Roster kept;
  kept.set_name(3, "carol");
  kept.announce_cell(3, "market");
  kept.announce_range(3, 900.0f);
  kept.announce_square(3, {4, 2});
  kept.remove_user(3);
  kept.set_name(4, "carol");
  EXPECT_EQ(kept.speaker(4).range, 900.0f);
  EXPECT_EQ(kept.speaker(4).cell, std::nullopt);
  EXPECT_TRUE(kept.squares().empty());
  EXPECT_TRUE(kept.cells().empty());
}

// Across our own reconnect the cells wait for the server's new list of users: those still
// there keep theirs, those gone take theirs with them.
TEST(Roster, ANewConnectionForgetsSessionIdsAndKeepsRangesAndTheCellsOfThoseStillThere) {
  Roster roster;
  roster.set_name(5, "dave");
  roster.announce_range(5, 250.0f);
  roster.announce_cell(5, "inn");
  roster.set_name(6, "erin");  // nothing but a name: nothing to keep
  roster.set_name(7, "fay");
  roster.announce_cell(7, "mill");
  roster.announce_square(7, {1, 1});
  roster.new_connection();
  EXPECT_TRUE(roster.names().empty());
  EXPECT_FALSE(roster.speaker(5).known);
  EXPECT_EQ(roster.ranges(), (std::map<std::string, float>{{"dave", 250.0f}}));
  EXPECT_EQ(roster.cells(), (std::map<std::string, std::string>{{"dave", "inn"}, {"fay", "mill"}}));
  roster.set_name(9, "dave");
  EXPECT_EQ(roster.speaker(9).cell, cell_key("inn"));
  roster.users_listed();  // fay did not come back
  EXPECT_EQ(roster.cells(), (std::map<std::string, std::string>{{"dave", "inn"}}));
  roster.set_name(10, "fay");
  EXPECT_TRUE(roster.squares().empty());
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

// The player's volumes are choices: kept across reconnects and floods of absent names, at most
// max_player_volumes of them, and one back at the default is forgotten. (Users here show no
// certificate, so they can only be told apart by name.)
TEST(Roster, VolumesAreKeptBoundedAndForgottenAtTheDefault) {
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
  // A player who left is nobody's listener, nor is whoever takes the name before announcing.
  roster.remove_user(2);
  EXPECT_EQ(roster.sessions_near("town", {0, 0}, 0, 100, 1), (std::vector<std::uint32_t>{}));
  roster.set_name(9, "same square");
  EXPECT_EQ(roster.sessions_near("town", {0, 0}, 0, 100, 1), (std::vector<std::uint32_t>{}));
  roster.announce_square(9, {0, 0});
  EXPECT_EQ(roster.sessions_near("town", {0, 0}, 0, 100, 1), (std::vector<std::uint32_t>{9}));
}

// A volume belongs to the person (their certificate), not to the name: a newcomer who takes a
// name does not inherit its mute, and the muted player does not shed it by taking another name.
TEST(Roster, VolumesFollowTheCertificateNotTheName) {
  const std::string mallory_cert(40, 'a'), carl_cert(40, 'b'), newcomer_cert(40, 'c'), other_cert(40, 'd');
  Roster roster;
  roster.set_name(1, "mallory");
  roster.set_certificate(1, mallory_cert);
  roster.set_name(2, "carl");
  roster.set_certificate(2, "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB");  // hex in any case
  ASSERT_TRUE(roster.set_volume("mallory", {1.0f, true}));
  ASSERT_TRUE(roster.set_volume("carl", {0.1f, false}));
  roster.remove_user(1);
  roster.remove_user(2);

  // Two others take the names: they start at full volume.
  roster.set_name(3, "mallory");
  roster.set_certificate(3, newcomer_cert);
  roster.set_name(4, "carl");
  roster.set_certificate(4, other_cert);
  EXPECT_EQ(roster.speaker(3).volume, PlayerVolume{});
  EXPECT_EQ(roster.speaker(4).volume, PlayerVolume{});
  EXPECT_EQ(roster.volume_of("mallory"), PlayerVolume{}) << "the API by name speaks of who is connected";
  // The muted player comes back under another name and is still muted; the label follows.
  roster.set_name(5, "mal1ory");
  EXPECT_FALSE(roster.set_certificate(5, "not hex!")) << "a malformed hash is no certificate";
  EXPECT_EQ(roster.speaker(5).volume, PlayerVolume{});
  EXPECT_TRUE(roster.set_certificate(5, mallory_cert)) << "the label changed: worth saving";
  EXPECT_EQ(roster.speaker(5).volume, (PlayerVolume{1.0f, true}));
  EXPECT_EQ(roster.volumes(), (std::map<std::string, PlayerVolume>{{"mal1ory", {1.0f, true}}}))
      << "the carl connected now has no volume of his own";
  roster.remove_user(4);
  EXPECT_EQ(roster.volumes(), (std::map<std::string, PlayerVolume>{{"carl", {0.1f, false}}, {"mal1ory", {1.0f, true}}}));
  const auto saved = roster.saved_volumes();
  EXPECT_TRUE(saved.by_name.empty());
  EXPECT_EQ(saved.by_certificate.at(mallory_cert), (VolumeBook::Person{"mal1ory", {1.0f, true}}));
  EXPECT_EQ(saved.by_certificate.at(carl_cert), (VolumeBook::Person{"carl", {0.1f, false}}));

  // The player turns the newcomer "mallory" down: that is another person's entry.
  ASSERT_TRUE(roster.set_volume("mallory", {0.5f, false}));
  EXPECT_EQ(roster.speaker(3).volume, (PlayerVolume{0.5f, false}));
  EXPECT_EQ(roster.speaker(5).volume, (PlayerVolume{1.0f, true}));
}

// Volumes saved by name (by older bridges, or set before anyone used the name) hold for whoever
// goes by it until a user with a certificate is seen under it: from then on they are that
// person's. A user without a certificate can only be told by name.
TEST(Roster, VolumesKeptByNameBecomeThePersonsWhenSeen) {
  Roster roster;
  Roster::SavedVolumes saved;
  saved.by_name = {{"ned", {0.3f, false}}, {"olga", {1.0f, true}}};
  saved.by_certificate = {{std::string(40, 'E'), {"pete", {1.5f, false}}}, {"zz not hex", {"bad", {0.0f, true}}}};
  roster.restore_volumes(saved);
  EXPECT_EQ(roster.saved_volumes().by_certificate.size(), 1u) << "an entry whose key is no hash is dropped";
  EXPECT_TRUE(roster.saved_volumes().by_certificate.contains(std::string(40, 'e')));

  const std::uint64_t before = roster.volumes_revision();
  roster.set_name(1, "ned");  // no certificate (yet, or ever): the name's volume applies
  EXPECT_EQ(roster.speaker(1).volume, (PlayerVolume{0.3f, false}));
  EXPECT_TRUE(roster.set_certificate(1, std::string(40, '1')));
  EXPECT_GT(roster.volumes_revision(), before);
  roster.remove_user(1);
  roster.set_name(2, "ned");
  roster.set_certificate(2, std::string(40, '2'));
  EXPECT_EQ(roster.speaker(2).volume, PlayerVolume{}) << "bound to the first ned, not to the name";
  roster.set_name(3, "olga");  // never shows a certificate
  EXPECT_EQ(roster.speaker(3).volume, (PlayerVolume{1.0f, true}));
  roster.set_name(4, "quinn");
  roster.set_certificate(4, std::string(40, 'e'));
  EXPECT_EQ(roster.speaker(4).volume, (PlayerVolume{1.5f, false}));
  EXPECT_EQ(roster.saved_volumes().by_certificate.at(std::string(40, 'e')).name, "quinn");
  EXPECT_EQ(roster.saved_volumes().by_name, (VolumeBook::ByName{{"olga", {1.0f, true}}}));
}

// Whom our texts can reach: each session's square and the channel it is in.
TEST(Roster, SquaresCarryTheChannelAndSessionsInAChannelAreListed) {
  Roster roster;
  roster.set_name(1, "rita");
  roster.set_channel(1, 0);
  roster.announce_square(1, {1, 2});
  roster.set_name(2, "sam");
  roster.set_channel(2, 7);
  roster.announce_square(2, {3, 4});
  roster.set_name(3, "tom");  // no square, no channel
  const auto squares = roster.squares();
  ASSERT_EQ(squares.size(), 2u);
  EXPECT_EQ(squares[1].session, 2u);
  EXPECT_EQ(squares[1].square, (GridSquare{3, 4}));
  EXPECT_EQ(squares[1].channel, 7u);
  EXPECT_EQ(roster.sessions_in(7), (std::vector<std::uint32_t>{2}));
  roster.set_channel(1, 7);
  EXPECT_EQ(roster.sessions_in(7), (std::vector<std::uint32_t>{1, 2}));
}

}  // namespace
}  // namespace vorna::state
