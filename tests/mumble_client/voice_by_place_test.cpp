// Voice by place: the operator's marker, the choice the welcome and our permissions make, our
// square with its hysteresis, and how far our voice must reach in squares.

#include "mumble_client/voice_by_place.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorna::mumble_client {
namespace {

// The first marker wins, so 4000 is taken and the later 8000 ignored, and blanks before the number
// are allowed. An empty result covers a missing marker, text that is no number, a number outside
// the accepted range (99 is too small, 2e6 too large) and a marker in capitals.
TEST(VoiceByPlace, TheGridComesFromTheMarkerInTheWelcomeText) {
  const struct {
    const char* welcome;
    std::optional<float> grid;
  } cases[] = {
      {"vorna-grid:4000", 4000.0f},
      {"Welcome to the town <!-- vorna-grid: 2500.5 -->", 2500.5f},
      {"vorna-grid:4000 and vorna-grid:8000", 4000.0f},
      {"Welcome", std::nullopt},
      {"vorna-grid:", std::nullopt},
      {"vorna-grid:abc", std::nullopt},
      {"vorna-grid:99", std::nullopt},
      {"vorna-grid:2e6", std::nullopt},
      {"vorna-grid:inf", std::nullopt},
      {"vorna-grid:nan", std::nullopt},
      {"vorna-grid:-4000", std::nullopt},
      {"VORNA-GRID:4000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(grid_from_welcome(c.welcome), c.grid) << c.welcome;
}

TEST(VoiceByPlace, OnlyAMarkedServerThatLetsUsWhisperAndWriteGoesByPlace) {
  using state::VoiceRouting;
  // The extra bit 0x2 makes the choice look for the two permission bits it needs instead of
  // comparing the whole mask.
  constexpr std::uint64_t both = whisper_permission | text_message_permission | 0x2;
  const struct {
    const char* welcome;
    // Empty means the server never told us and counts as allowed; 0 means it told us we may do
    // nothing, which matters only once the welcome carries a marker.
    std::optional<std::uint64_t> permissions;
    VoiceRouting routing;
    const char* refusal;
  } cases[] = {
      {"Welcome", both, VoiceRouting::everyone, ""},
      {"Welcome", 0, VoiceRouting::everyone, ""},
      {"vorna-grid:4000", both, VoiceRouting::by_place, ""},
      {"vorna-grid:4000", std::nullopt, VoiceRouting::by_place, ""},  // a server that does not say
      {"vorna-grid:4000", text_message_permission, VoiceRouting::refused, "no permission to whisper"},
      {"vorna-grid:4000", whisper_permission, VoiceRouting::refused, "no permission to write texts"},
  };
  for (const auto& c : cases) {
    const RoutingChoice choice = choose_routing(c.welcome, c.permissions);
    EXPECT_EQ(choice.routing, c.routing) << c.welcome;
    EXPECT_EQ(choice.refusal, c.refusal) << c.welcome;
  }
}

// A player standing on an edge keeps one square: we move over only an eighth of a square past it.
TEST(VoiceByPlace, OurSquareMovesOnlyWellPastItsEdge) {
  // One tracker takes the whole walk, so each row depends on the square reached before it. With
  // squares of 4000 the margin is 500: 4499 stays in square 0 and 4501 moves to 1, then 3600 stays
  // in 1 until 3499 falls below 3500.
  SquareTracker tracker(4000);
  const struct {
    float x, y;
    state::GridSquare square;
  } walk[] = {
      {100, 100, {0, 0}},     {4100, 100, {0, 0}},  {4499, -499, {0, 0}}, {4501, 100, {1, 0}},
      {3600, 100, {1, 0}},    {3499, 100, {0, 0}},  {-1, -1, {0, 0}},     {-600, -600, {-1, -1}},
      {1e30f, -1e30f, {2147483647, -2147483647 - 1}},
      {1.7e38f, -1.7e38f, {2147483647, -2147483647 - 1}},  // staying there must not overflow
  };
  for (const auto& step : walk) {
    EXPECT_EQ(tracker.update(step.x, step.y), step.square) << step.x << "," << step.y;
  }
}

TEST(VoiceByPlace, OurVoiceReachesTheSquaresOurRangeAndTheMarginsTouch) {
  const struct {
    float range, grid;
    std::int64_t squares;
  } cases[] = {
      {2100, 4000, 1}, {2500, 4000, 1}, {2600, 4000, 2}, {0, 4000, 1}, {4000, 4000, 2}, {10000, 100, 101},
  };
  // The change from one square to two comes between ranges of 2500 and 2600, well before 4000,
  // because the margins use up the rest. A range of 0 still needs one square.
  for (const auto& c : cases) EXPECT_EQ(squares_to_reach(c.range, c.grid), c.squares) << c.range << " " << c.grid;
}

TEST(VoiceByPlace, SquareAnnouncementsReadBackAsSent) {
  for (const state::GridSquare square : {state::GridSquare{0, 0}, state::GridSquare{-3, 17},
                                         state::GridSquare{2147483647, -2147483647 - 1}}) {
    const std::string text = square_announcement(square);
    // This must hold before the prefix is cut off below, because read_square is given only what
    // follows it.
    ASSERT_TRUE(text.starts_with(square_prefix)) << text;
    EXPECT_EQ(read_square(std::string_view(text).substr(square_prefix.size())), square) << text;
  }
}

}  // namespace
}  // namespace vorna::mumble_client
