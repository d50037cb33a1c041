// players.json as text: what is written reads back the same, and a file that is not exactly
// the form we write (or close to it) reads as nothing at all rather than half of it.

#include <gtest/gtest.h>

#include <string>

#include "json/writer.h"
#include "persist/player_volumes.h"

namespace vorna::persist {
namespace {

TEST(PlayerVolumesFormat, WritesNamesAsTheyAreAndReadsThemBack) {
  const SavedVolumes volumes{{"Carl", {0.4f, false}}, {R"(Zoë "the \ loud")", {2.0f, true}}};
  const std::string text = serialize_player_volumes(volumes);
  EXPECT_EQ(text.substr(0, 62), "{\n  \"players\": {\n    \"Carl\": {\n      \"volume\": 0.4,\n      \"mut");
  EXPECT_EQ(parse_player_volumes(text), volumes);
  EXPECT_EQ(serialize_player_volumes({}), "{\n  \"players\": {}\n}");
  EXPECT_THROW(serialize_player_volumes({{std::string("Bob \xff"), {}}}), json::WriteError);
}

TEST(PlayerVolumesFormat, AnythingElseReadsAsNothing) {
  const struct {
    const char* text;
    SavedVolumes read;
  } cases[] = {
      {R"({"players": {"Bob": {"volume": 9, "muted": true}, "Al": {"volume": -3, "muted": false}}})",
       {{"Bob", {2.0f, true}}, {"Al", {0.0f, false}}}},
      {R"({"players": {"Bob": {"volume": 0.5, "muted": false, "note": 1}}, "other": []})", {{"Bob", {0.5f, false}}}},
      {R"({"players": {"Bob": {"volume": 0.5, "muted": false}, "Bob": {"volume": 1, "muted": true}}})", {}},
      {R"({"players": {"Bob": {"volume": 0.5, "volume": 1, "muted": false}}})", {}},
      {R"({"players": {"Bob": {"volume": "0.5", "muted": false}, "Al": {"volume": 1, "muted": true}}})", {}},
      {R"({"players": {"Bob": {"volume": 0.5}}})", {}},
      {R"({"players": {"Bob": {"volume": 1e999, "muted": false}}})", {}},
      {R"({"players": ["Bob"]})", {}},
      {R"({"players": {}} trailing)", {}},
      {R"([])", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_player_volumes(c.text), c.read) << c.text;
}

}  // namespace
}  // namespace vorna::persist
