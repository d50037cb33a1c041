// players.json as text: what is written reads back the same, a file of only names stays in the
// form older versions wrote, and a file that is not of the form (or close to it) reads as
// broken, with the reason start-up logs, rather than as half of it.

#include <gtest/gtest.h>

#include <string>

#include "json/writer.h"
#include "persist/player_volumes.h"

namespace vorna::persist {
namespace {

// Forty lowercase hex digits, already in the form in which keys are kept, so the key comes back
// unchanged after writing and reading.
const std::string mallory = "0123456789abcdef0123456789abcdef01234567";

// Compares the exact text, so indentation and order are part of what is pinned. Quotes and
// backslashes in a name are escaped while ë stays as it is. The float 0.4f is written as 0.4, not
// with the extra digits it gains when widened to double, and a whole number keeps its ".0".
TEST(PlayerVolumesFormat, WritesBothTablesAndReadsThemBack) {
  const SavedVolumes volumes{
      .by_name = {{"Carl", {0.4f, false}}, {R"(Zoë "the \ loud")", {2.0f, true}}},
      .by_certificate = {{mallory, {"mallory", {0.0f, true}}}, {"ff", {"Carl", {1.5f, false}}}},
  };
  const std::string text = serialize_player_volumes(volumes);
  EXPECT_EQ(text,
            "{\n"
            "  \"players\": {\n"
            "    \"Carl\": {\n      \"volume\": 0.4,\n      \"muted\": false\n    },\n"
            "    \"Zoë \\\"the \\\\ loud\\\"\": {\n      \"volume\": 2.0,\n      \"muted\": true\n    }\n"
            "  },\n"
            "  \"certificates\": {\n"
            "    \"0123456789abcdef0123456789abcdef01234567\": {\n"
            "      \"name\": \"mallory\",\n      \"volume\": 0.0,\n      \"muted\": true\n    },\n"
            "    \"ff\": {\n      \"name\": \"Carl\",\n      \"volume\": 1.5,\n      \"muted\": false\n    }\n"
            "  }\n"
            "}");
  // Equality of the floats holds because the short text 0.4 reads back to the very same float.
  const auto parsed = parse_player_volumes(text);
  ASSERT_TRUE(parsed.settings) << parsed.broken_because;
  EXPECT_EQ(*parsed.settings, volumes);
}

// An empty certificate table is left out altogether, but an empty player table is still written as
// "players": {}. The text must also survive reading and writing again byte for byte.
TEST(PlayerVolumesFormat, AFileOfOnlyNamesKeepsTheOlderForm) {
  // What every earlier version wrote and reads: without "certificates".
  const std::string older = "{\n  \"players\": {\n    \"Bob\": {\n      \"volume\": 0.5,\n      \"muted\": false\n    }\n  }\n}";
  const auto parsed = parse_player_volumes(older);
  ASSERT_TRUE(parsed.settings) << parsed.broken_because;
  EXPECT_EQ(*parsed.settings, (SavedVolumes{.by_name = {{"Bob", {0.5f, false}}}}));
  EXPECT_EQ(serialize_player_volumes(*parsed.settings), older);
  EXPECT_EQ(serialize_player_volumes({}), "{\n  \"players\": {}\n}");
}

// The byte 0xFF cannot occur in UTF-8, so such a name has no JSON form. It is tried both as a key
// in the player table and as the name inside a certificate entry, since both end up as strings in
// the file.
TEST(PlayerVolumesFormat, WhatCanNotBeWrittenThrows) {
  EXPECT_THROW(serialize_player_volumes({.by_name = {{std::string("Bob \xff"), {}}}}), json::WriteError);
  EXPECT_THROW(serialize_player_volumes({.by_certificate = {{"ok", {std::string("Bob \xff"), {}}}}}),
               json::WriteError);
  // Only the kept form of a hash: the next start would refuse the whole file for another.
  for (const char* key : {"ABCD", "xyz", ""}) {
    // "ABCD" is refused here although the reader accepts uppercase digits and lowers them: writing
    // expects keys that are normalized already.
    EXPECT_THROW(serialize_player_volumes({.by_certificate = {{key, {"x", {}}}}}), json::WriteError) << key;
  }
}

// Volumes outside 0 to 2 are clamped, not refused: 9 becomes 2, -3 becomes 0, and 1e300 becomes 2.
// Unknown keys are skipped at any level shown here, a missing table counts as empty, and
// certificate keys are lowered. The 63 brackets plus the enclosing object make exactly the 64
// levels allowed. An empty player name is valid, unlike an empty certificate key.
TEST(PlayerVolumesFormat, ReadsWhatIsOfTheForm) {
  const struct {
    std::string text;
    SavedVolumes read;
  } cases[] = {
      {R"({"players": {"Bob": {"volume": 9, "muted": true}, "Al": {"volume": -3, "muted": false}}})",
       {.by_name = {{"Bob", {2.0f, true}}, {"Al", {0.0f, false}}}}},
      {R"({"players": {"Bob": {"volume": 0.5, "muted": false, "note": {"a": [1, {"b": 2}]}}}, "other": []})",
       {.by_name = {{"Bob", {0.5f, false}}}}},
      {R"({"certificates": {"ABCDEF0123": {"name": "Eve", "volume": 1e300, "muted": false, "seen": null}}})",
       {.by_certificate = {{"abcdef0123", {"Eve", {2.0f, false}}}}}},
      // Two people may carry one name; a name and a certificate may both hold one.
      {R"({"players": {"Eve": {"volume": 1, "muted": true}},
           "certificates": {"01": {"name": "Eve", "volume": 0.25, "muted": false},
                            "02": {"name": "Eve", "volume": 0.5, "muted": true}}})",
       {.by_name = {{"Eve", {1.0f, true}}},
        .by_certificate = {{"01", {"Eve", {0.25f, false}}}, {"02", {"Eve", {0.5f, true}}}}}},
      {R"({"players": {}, "certificates": {}})", {}},
      {R"({"version": 3})", {}},
      {"{}", {}},
      {R"({"x": )" + std::string(63, '[') + std::string(63, ']') + "}", {}},
      {" \r\n\t{\"players\": {\"\": {\"volume\": 0, \"muted\": false}}}\n", {.by_name = {{"", {0.0f, false}}}}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_player_volumes(c.text);
    // Must stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(parsed.settings) << c.text << ": " << parsed.broken_because;
    EXPECT_EQ(*parsed.settings, c.read) << c.text;
  }
}

// Byte positions count from 1 and name the byte at which the text can no longer be right. In "not
// json" the n may begin null, so the o at byte 2 is reported. For 1e999 it is the last digit, byte
// 36; that number does not fit a double, whereas 1e300 does and is merely clamped. Duplicate keys
// are refused even inside values that are otherwise ignored, and "ab" and "AB" are duplicates
// because keys are compared after lowering.
TEST(PlayerVolumesFormat, AnythingElseIsBrokenAndSaysWhy) {
  // One digit more than a key may have. The reason quotes just the first 64 digits and an
  // ellipsis, so a long key cannot fill the log line.
  const std::string hash_129(129, 'a');
  const struct {
    std::string text;
    std::string because;
  } cases[] = {
      {"", "empty"},
      {" \n", "not JSON: cut short after 2 bytes"},
      {R"({"players": {"Bob": {"volume": 0.5, "mu)", "not JSON: cut short after 39 bytes"},
      {"not json", "not JSON at byte 2"},
      {R"({"players": {}} trailing)", "not JSON at byte 19"},  // "tr" may begin "true"
      {R"({"players": {"Bob": {"volume": 1e999, "muted": false}}})", "a number out of range at byte 36"},
      {"{\"players\": {\"Bob \xff\": {}}}", "not JSON at byte 19"},
      {R"([])", "not a JSON object"},
      {R"("players")", "not a JSON object"},
      {R"({"players": ["Bob"]})", R"("players" is not an object)"},
      {R"({"certificates": null})", R"("certificates" is not an object)"},
      {R"({"players": {"Bob": 0.5}})", R"(player "Bob" is not an object)"},
      {R"({"players": {"Bob": {"volume": "0.5", "muted": false}}})", R"(player "Bob": volume is not a number)"},
      {R"({"players": {"Bob": {"volume": 0.5, "muted": 0}}})", R"(player "Bob": muted is not true or false)"},
      {R"({"players": {"Bob": {"volume": 0.5}}})", R"(player "Bob": no muted)"},
      {R"({"players": {"Bob": {"muted": true}}})", R"(player "Bob": no volume)"},
      {R"({"players": {"Bob": {"volume": 0.5, "muted": false}, "Bob": {"volume": 1, "muted": true}}})",
       R"(duplicate name "Bob")"},
      {R"({"players": {"Bob": {"volume": 0.5, "volume": 1, "muted": false}}})",
       R"(player "Bob": duplicate key "volume")"},
      {R"({"players": {}, "players": {}})", R"(duplicate key "players")"},
      {R"({"other": {"a": 1, "a": 2}, "players": {}})", R"(duplicate key "a")"},
      {R"({"players": {"Bob": {"volume": 1, "muted": true, "x": [{"k": 1, "k": 1}]}}})", R"(duplicate key "k")"},
      {R"({"certificates": {"ab": {"volume": 1, "muted": true}}})", R"(certificate "ab": no name)"},
      {R"({"certificates": {"ab": {"name": 7, "volume": 1, "muted": true}}})",
       R"(certificate "ab": name is not a string)"},
      {R"({"certificates": {"ab": {"name": "x", "volume": 1, "muted": true},
                            "AB": {"name": "y", "volume": 1, "muted": true}}})",
       R"(duplicate certificate "ab")"},
      {R"({"certificates": {"mallory": {"name": "x", "volume": 1, "muted": true}}})",
       R"(certificate key "mallory" is not 1 to 128 hex digits)"},
      {R"({"certificates": {"": {"name": "x", "volume": 1, "muted": true}}})",
       R"(certificate key "" is not 1 to 128 hex digits)"},
      {R"({"certificates": {")" + hash_129 + R"(": {"name": "x", "volume": 1, "muted": true}}})",
       R"(certificate key ")" + std::string(64, 'a') + R"("… is not 1 to 128 hex digits)"},
      // A name in a reason is quoted as JSON, so no line of the log can be forged from the file.
      {R"({"players": {"a\nb\"c": 1}})", R"(player "a\nb\"c" is not an object)"},
      {R"({"x": )" + std::string(64, '[') + std::string(64, ']') + "}", "nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    // A broken file yields no settings at all, even when entries before the bad one were fine, as
    // with the second "Bob" above.
    const auto parsed = parse_player_volumes(c.text);
    EXPECT_FALSE(parsed.settings) << c.text;
    EXPECT_EQ(parsed.broken_because, c.because) << c.text;
  }
}

TEST(PlayerVolumesFormat, TheLargestFileReadsWhole) {
  // The most names the size limit lets in, in the shortest entries the form allows: the file
  // that once took minutes to read.
  std::string text = "{\"players\":{";
  std::size_t names = 0;
  for (;; ++names) {
    // The comma belongs to the entry it precedes, so the text never ends in one and can be closed
    // at any point. The names are the numbers from 0 up, which keeps them distinct.
    const std::string entry = (names ? "," : "") + ("\"" + std::to_string(names) + "\":{\"volume\":0,\"muted\":true}");
    // The 2 reserves room for the closing braces. Leaving before the append means names equals the
    // number of entries in the text, which the size check below relies on.
    if (text.size() + entry.size() + 2 > max_player_volumes_file_bytes) break;
    text += entry;
  }
  text += "}}";
  const auto parsed = parse_player_volumes(text);
  ASSERT_TRUE(parsed.settings) << parsed.broken_because;
  // Guards the test itself: with a much smaller size limit it would still pass but no longer show
  // that many names are read in reasonable time.
  EXPECT_GT(names, 100'000u);
  EXPECT_EQ(parsed.settings->by_name.size(), names);
  EXPECT_EQ(parsed.settings->by_name.at("4711"), (SavedVolume{0.0f, true}));
}

// A hash is kept when it has 1 to 128 hex digits and nothing else. Prefixes, spaces and colons are
// refused, not stripped, so 12:34 gives nothing rather than 1234. The last case passes its length
// of 5 explicitly; without it the string would end at the embedded zero byte and be accepted as
// "ab".
TEST(CertificateHash, KeptInLowercaseWithinItsBound) {
  const std::string longest(max_certificate_hash_digits, 'F');
  const struct {
    std::string given;
    std::optional<std::string> kept;
  } cases[] = {
      {"0123456789ABCDEFabcdef", "0123456789abcdefabcdef"},
      {"a", "a"},
      {longest, std::string(max_certificate_hash_digits, 'f')},
      {longest + "F", std::nullopt},
      {"", std::nullopt},
      {"0x12", std::nullopt},
      {"12 34", std::nullopt},
      {"12:34", std::nullopt},
      {"g", std::nullopt},
      {std::string("ab\0cd", 5), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized_certificate_hash(c.given), c.kept) << c.given;
  // The reasons expected above spell out "1 to 128", so the constant is pinned to that number
  // here.
  EXPECT_EQ(max_certificate_hash_digits, 128u);
}

}  // namespace
}  // namespace vorna::persist
