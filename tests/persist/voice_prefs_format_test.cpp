/*
 * Pins the text form of VoicePrefs in both directions without touching a file. Writing gives exact
 * bytes, with a null for each unset field; reading takes that form back and some looser ones.
 * Reading is all or nothing: a text with a fault gives an empty VoicePrefs, not the fields before
 * the fault. A string that can't be written is reported by an exception instead.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/writer.h"
#include "persist/voice_prefs.h"

namespace vorna::persist {
namespace {

TEST(SerializePrefs, ExactBytes) {
  // The values follow the order of the fields in the text. 0.1f has to come out as 0.1, not as the
  // digits of its double, 0.10000000149..., and a whole number keeps its ".0".
  const VoicePrefs prefs{"Headset Mic", std::nullopt, 1.0f, 0.1f, true, std::nullopt};
  EXPECT_EQ(serialize_prefs(prefs),
            "{\n"
            "  \"input\": \"Headset Mic\",\n"
            "  \"output\": null,\n"
            "  \"gain_input\": 1.0,\n"
            "  \"gain_output\": 0.1,\n"
            "  \"hard_mute\": true,\n"
            "  \"mute_output\": null\n"
            "}");
  EXPECT_EQ(serialize_prefs({}),
            "{\n  \"input\": null,\n  \"output\": null,\n  \"gain_input\": null,\n  \"gain_output\": null,\n"
            "  \"hard_mute\": null,\n  \"mute_output\": null\n}");
}

TEST(SerializePrefs, EscapesDeviceNamesAndReadsThemBack) {
  const VoicePrefs prefs{R"(Mic "Pro" \\ USB)", "Altavoces (Realtek® Audio) — 2", 4.0f, 0.0f, false, true};
  const std::string text = serialize_prefs(prefs);
  EXPECT_NE(text.find(R"("input": "Mic \"Pro\" \\\\ USB")"), std::string::npos) << text;
  EXPECT_NE(text.find("\"output\": \"Altavoces (Realtek® Audio) — 2\""), std::string::npos) << text;
  EXPECT_EQ(parse_prefs(text), prefs);
}

TEST(SerializePrefs, InvalidUtf8DeviceNameIsAnEncodingError) {
  // The byte FF can't occur in UTF-8.
  EXPECT_THROW(serialize_prefs({.output = std::string("Speakers \xff")}), json::WriteError);
}

TEST(ParsePrefs, AcceptsObjectsArraysAndExtraKeys) {
  // An array is read by position, in the same order as the keys. A whole number such as 2 is taken
  // for a gain, and 9 and -1 come through unchanged: reading doesn't limit the range.
  const VoicePrefs full{"In", "Out", 0.5f, 2.0f, true, false};
  struct Case {
    const char* text;
    VoicePrefs expected;
  } cases[] = {
      {R"({"input":"In","output":"Out","gain_input":0.5,"gain_output":2,"hard_mute":true,"mute_output":false})", full},
      {R"(["In","Out",0.5,2,true,false])", full},
      {" \n\t{\"gain_input\": 9} \r\n", {.gain_input = 9.0f}},
      {R"({"gain_output":-1,"theme":"dark","window":{"w":3}})", {.gain_output = -1.0f}},
      {R"({"input":null,"hard_mute":null,"mute_output":true})", {.mute_output = true}},
      {R"([null,null,null,null,null,null])", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_prefs(c.text), c.expected) << c.text;
}

TEST(ParsePrefs, AnythingWrongMeansNothingSaved) {
  // Many of these texts also hold a good value, such as "In" beside the gain "loud"; the empty
  // result shows that it is dropped too.
  const std::string cases[] = {
      R"({"input":"In","gain_input":"loud"})",                 // wrong type loads nothing at all
      R"({"input":"In","hard_mute":1})",
      R"({"input":"In","input":"Other"})",                     // duplicate key
      R"({"gain_input":1} {"gain_input":2})",                  // trailing text
      R"({"gain_input":1},)",
      "{\"input\":\"Mic \xff\",\"gain_input\":1}",             // not UTF-8
      "\xEF\xBB\xBF{\"gain_input\":1}",                        // byte order mark
      R"(["In","Out",0.5,2,true])",                            // array of the wrong length
      R"(["In","Out",0.5,2,true,false,1])",
      R"("In")",
      "",
      R"({"gain_input":1)",
  };
  for (const auto& text : cases) EXPECT_EQ(parse_prefs(text), VoicePrefs{}) << text;
}

}  // namespace
}  // namespace vorna::persist
