/*
 * Checks how JSON request bodies are decoded into the API's structs, and the exact status and text
 * of each refusal. A body may be an object with named members or an array in declared order. Text
 * that is not JSON gives 400, while JSON of the wrong shape gives 422 with the path of the
 * offending value. The tests for refusals go through rejection_of, which turns the thrown
 * BodyRejection into a value, and expect_shape_errors runs tables of 422 cases on top of it.
 */
#include "http_api/request_bodies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vorna::http_api {
namespace {

// For a 400 just this prefix is compared, since the rest is the JSON parser's own wording.
constexpr const char* syntax_prefix = "Failed to parse the request body as JSON: ";
constexpr const char* shape_prefix = "Failed to deserialize the JSON body into the target type: ";

// An accepted body is recorded as a failure without stopping the test, so the caller still gets a
// value to compare and goes on to its remaining cases. An exception of another type is not caught
// here.
template <class Body>
BodyRejection rejection_of(std::string_view text) {
  try {
    decode_body<Body>(text);
  } catch (const BodyRejection& rejection) {
    return rejection;
  }
  ADD_FAILURE() << "accepted: " << text;
  return {};
}

// Both pointers are borrowed, so the strings behind them must live until expect_shape_errors has
// returned.
struct ShapeCase {
  const char* body;
  const char* message;  // what follows the 422 prefix
};

// Compares the whole text, so a change in the wording of a message or in the path before it fails
// the case.
template <class Body>
void expect_shape_errors(const std::vector<ShapeCase>& cases) {
  for (const auto& c : cases) {
    const BodyRejection rejection = rejection_of<Body>(c.body);
    EXPECT_EQ(rejection.status, 422) << c.body;
    EXPECT_EQ(rejection.text, std::string(shape_prefix) + c.message) << c.body;
  }
}

TEST(PosBody, ObjectFormWithDefaultsAndAliases) {
  const PosBody minimal = decode_body<PosBody>(R"({"x":1,"y":-2.5,"z":300,"yaw":0.5})");
  EXPECT_EQ(minimal.x, 1.0f);
  EXPECT_EQ(minimal.y, -2.5f);
  EXPECT_EQ(minimal.z, 300.0f);
  EXPECT_EQ(minimal.yaw, 0.5f);
  // An optional member left out of the object is no error and stays without a value.
  EXPECT_FALSE(minimal.cell_id);
  EXPECT_FALSE(minimal.player_name);

  const PosBody aliased = decode_body<PosBody>(R"({"x":1,"y":2,"z":3,"yaw":0,"cellId":"Whiterun","playerName":"Lydia"})");
  const PosBody named = decode_body<PosBody>(R"({"x":1,"y":2,"z":3,"yaw":0,"cell_id":"Whiterun","player_name":"Lydia"})");
  EXPECT_EQ(aliased.cell_id, "Whiterun");
  EXPECT_EQ(aliased.player_name, "Lydia");
  EXPECT_EQ(named.cell_id, aliased.cell_id);
  EXPECT_EQ(named.player_name, aliased.player_name);
}

TEST(PosBody, UnknownMembersAreIgnoredAndNullOptionalsAbsent) {
  // The cell_id inside "extra" has the wrong type and "other" appears twice, yet neither matters:
  // unknown members are skipped with all they contain, and the duplicate rule covers known names
  // only.
  const PosBody body = decode_body<PosBody>(
      R"( {"extra":{"deep":[1,{"x":"no"}],"cell_id":7},"x":1,"y":2,"z":3,"yaw":4,"cell_id":null,"junk":[[]],)"
      R"("player_name":"","other":"x","other":"dup ignored"} )");
  EXPECT_EQ(body.x, 1.0f);
  EXPECT_FALSE(body.cell_id);
  EXPECT_EQ(body.player_name, "");  // empty stays empty
}

TEST(PosBody, NumbersOfAnyFormAndOverflowToInfinity) {
  // 1e39 fits a double but is above the float maximum of about 3.4e38, so it becomes infinity
  // instead of an error. 16777217 is 2^24 + 1, which a float cannot hold, and rounds to 16777216.
  // The integer form -0 must keep its sign.
  const PosBody body = decode_body<PosBody>(R"({"x":1e39,"y":-1E39,"z":-0,"yaw":16777217})");
  EXPECT_TRUE(std::isinf(body.x) && body.x > 0);
  EXPECT_TRUE(std::isinf(body.y) && body.y < 0);
  EXPECT_TRUE(body.z == 0.0f && std::signbit(body.z));
  EXPECT_EQ(body.yaw, 16777216.0f);
  // Just above the largest float still rounds to it; from half an ulp on it is infinite.
  EXPECT_EQ(decode_body<PosBody>(R"({"x":3.4028235e38,"y":0,"z":0,"yaw":0})").x, std::numeric_limits<float>::max());
  // The largest float is about 3.40282347e38 and the next step would be about 2.03e31 higher, so
  // the change to infinity lies near 3.402823568e38. This value is just past it, the one above
  // just short of it.
  EXPECT_TRUE(std::isinf(decode_body<PosBody>(R"({"x":3.40282357e38,"y":0,"z":0,"yaw":0})").x));
  EXPECT_EQ(decode_body<PosBody>(R"({"x":0.1,"y":0,"z":0,"yaw":0})").x, 0.1f);
}

// Beyond the double range too, and integers of any length; a string that looks like one stays a
// string, and every other number keeps its own value.
TEST(PosBody, NumbersBeyondTheDoubleRangeAreInfinite) {
  // A 1 followed by 400 zeros: an integer without exponent, far above the double maximum of about
  // 1.8e308.
  const std::string huge = "1" + std::string(400, '0');
  const PosBody body = decode_body<PosBody>(R"({"x":1e400,"y":-1E+999,"z":)" + huge + R"(,"yaw":-)" + huge +
                                            R"(,"cell_id":"1e400"})");
  EXPECT_TRUE(std::isinf(body.x) && body.x > 0);
  EXPECT_TRUE(std::isinf(body.y) && body.y < 0);
  EXPECT_TRUE(std::isinf(body.z) && body.z > 0);
  EXPECT_TRUE(std::isinf(body.yaw) && body.yaw < 0);
  EXPECT_EQ(body.cell_id, "1e400");
  // The string holds an escaped quote right before 1e999. Taking that quote for the end of the
  // string would make the rest look like a number that is too large.
  const PosBody mixed = decode_body<PosBody>(R"([1.5,1e400,-2,0.25,"x\"1e999",null])");
  EXPECT_EQ(mixed.x, 1.5f);
  EXPECT_TRUE(std::isinf(mixed.y));
  EXPECT_EQ(mixed.z, -2.0f);
  EXPECT_EQ(mixed.yaw, 0.25f);
  EXPECT_EQ(mixed.cell_id, "x\"1e999");
}

TEST(PosBody, ArrayFormInDeclaredOrder) {
  // The order is x, y, z, yaw, cell_id, player_name. An array has to carry all six, so an absent
  // optional is written as null.
  const PosBody body = decode_body<PosBody>(R"([1, 2, 3, 0.25, "cell", null])");
  EXPECT_EQ(body.z, 3.0f);
  EXPECT_EQ(body.yaw, 0.25f);
  EXPECT_EQ(body.cell_id, "cell");
  EXPECT_FALSE(body.player_name);
}

TEST(PosBody, ShapeErrors) {
  // A duplicate is reported under the declared name whichever spelling was used, and a null counts
  // as the first occurrence. A wrong type is reported under the name as sent, such as cellId, or
  // under the index in the array form. With several fields missing, the first in declared order is
  // named, so {} reports x.
  expect_shape_errors<PosBody>({
      {R"({"y":2,"z":3,"yaw":0})", "missing field `x`"},
      {R"({"x":1,"y":2,"z":3})", "missing field `yaw`"},
      {R"({})", "missing field `x`"},
      {R"({"x":1,"y":2,"z":3,"yaw":0,"cell_id":"a","cellId":"b"})", "duplicate field `cell_id`"},
      {R"({"x":1,"y":2,"z":3,"yaw":0,"playerName":null,"player_name":"b"})", "duplicate field `player_name`"},
      {R"({"x":1,"x":2,"y":2,"z":3,"yaw":0})", "duplicate field `x`"},
      {R"({"x":"a","y":2,"z":3,"yaw":0})", R"(x: invalid type: string "a", expected f32)"},
      {R"({"x":1,"y":true,"z":3,"yaw":0})", "y: invalid type: boolean `true`, expected f32"},
      {R"({"x":1,"y":2,"z":null,"yaw":0})", "z: invalid type: null, expected f32"},
      {R"({"x":1,"y":2,"z":3,"yaw":[0]})", "yaw: invalid type: sequence, expected f32"},
      {R"({"x":{},"y":2,"z":3,"yaw":0})", "x: invalid type: map, expected f32"},
      {R"({"x":1,"y":2,"z":3,"yaw":0,"cell_id":5})", "cell_id: invalid type: integer `5`, expected a string"},
      {R"({"x":1,"y":2,"z":3,"yaw":0,"cellId":1.5})", "cellId: invalid type: floating point `1.5`, expected a string"},
      {R"({"x":1,"y":2,"z":3,"yaw":0,"playerName":false})", "playerName: invalid type: boolean `false`, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected struct PosBody"},
      {R"(null)", "invalid type: null, expected struct PosBody"},
      {R"("pos")", R"(invalid type: string "pos", expected struct PosBody)"},
      {R"([1,2,3])", "invalid length 3, expected struct PosBody with 6 elements"},
      {R"([1,2,3,4,null,null,7])", "invalid length 7, expected struct PosBody with 6 elements"},
      {R"([1,"2",3,4,null,null])", R"([1]: invalid type: string "2", expected f32)"},
      // The first problem in reading order is the one reported.
      {R"({"x":"a","x":1})", R"(x: invalid type: string "a", expected f32)"},
      {R"({"x":1,"x":"a"})", "duplicate field `x`"},
      {R"({"x":"a"} trailing)", R"(x: invalid type: string "a", expected f32)"},
  });
}

TEST(PosBody, StringsInMessagesAreQuotedWithEscapes) {
  expect_shape_errors<PosBody>({
      {R"({"x":"a\"b\\c\n\t\u0001é"})", R"(x: invalid type: string "a\"b\\c\n\t\u{1}é", expected f32)"},
  });
}

TEST(RequestBodies, TextThatIsNotJsonIsA400WithTheParserMessage) {
  // Apart from the bad spot these bodies have a valid shape as far as they go, because a shape
  // error read earlier would win and give 422. Refused as syntax are also a byte order mark,
  // invalid UTF-8, a raw line break in a string, a lone surrogate escape and a comment.
  const std::string cases[] = {
      "",
      "   ",
      R"({"x":1,)",
      R"({"x":1,"y":2,"z":3,"yaw":0} x)",
      R"({"x":1,"y":2,"z":3,"yaw":0}{})",
      R"({"x":1 "y":2})",
      R"({'x':1})",
      R"({"x":NaN,"y":2,"z":3,"yaw":0})",
      R"({"x":1e400,"y":2,"z":3,"yaw":0} x)",  // still the syntax error where it was
      "{\"x\":1,\"y\":2,\"z\":3,\"yaw\":0,\"cell_id\":\"\xff\"}",
      "{\"x\":1,\"y\":2,\"z\":3,\"yaw\":0,\"cell_id\":\"\xc3\"}",
      "\xEF\xBB\xBF{\"x\":1,\"y\":2,\"z\":3,\"yaw\":0}",
      "{\"x\":1,\"y\":2,\"z\":3,\"yaw\":0,\"cell_id\":\"a\nb\"}",
      R"({"x":1,"y":2,"z":3,"yaw":0,"cell_id":"\ud800"})",
      R"({"x":1,"y":2,"z":3,"yaw":0} // comment)",
  };
  for (const auto& body : cases) {
    const BodyRejection rejection = rejection_of<PosBody>(body);
    EXPECT_EQ(rejection.status, 400) << body;
    EXPECT_TRUE(rejection.text.starts_with(syntax_prefix)) << rejection.text;
    EXPECT_GT(rejection.text.size(), std::string_view(syntax_prefix).size()) << body;
  }
  EXPECT_NE(rejection_of<PosBody>(R"({"x":1,)").text.find("parse error"), std::string::npos);
}

TEST(TalkingBody, UnsignedIdentifiers) {
  // 4294967295 is 2^32 - 1, the largest identifier that fits.
  EXPECT_EQ(decode_body<TalkingBody>(R"({"formids":[1,20,4294967295]})").formids,
            (std::vector<std::uint32_t>{1, 20, 4294967295u}));
  EXPECT_TRUE(decode_body<TalkingBody>(R"({"formids":[]})").formids.empty());
  // The outer array stands for the struct and the inner one for its single member. Repeated
  // identifiers are kept.
  EXPECT_EQ(decode_body<TalkingBody>(R"([[7,7]])").formids, (std::vector<std::uint32_t>{7, 7}));
}

TEST(TalkingBody, ShapeErrors) {
  // An integer outside 0 to 4294967295 is an invalid value, but a number read as floating point is
  // an invalid type even when it is whole: 1e2 is refused as 100.0. The same goes for -0, and for
  // twenty nines, which exceed 64-bit integers and are shown as 1e20.
  expect_shape_errors<TalkingBody>({
      {R"({})", "missing field `formids`"},
      {R"({"formids":[-1]})", "formids[0]: invalid value: integer `-1`, expected u32"},
      {R"({"formids":[1,1.5]})", "formids[1]: invalid type: floating point `1.5`, expected u32"},
      {R"({"formids":[4294967296]})", "formids[0]: invalid value: integer `4294967296`, expected u32"},
      {R"({"formids":[1e2]})", "formids[0]: invalid type: floating point `100.0`, expected u32"},
      {R"({"formids":[-0]})", "formids[0]: invalid type: floating point `-0.0`, expected u32"},
      {R"({"formids":[99999999999999999999]})", "formids[0]: invalid type: floating point `1e20`, expected u32"},
      {R"({"formids":[1,1e400]})", "formids[1]: invalid type: floating point `inf`, expected u32"},
      {R"({"formids":["7"]})", R"(formids[0]: invalid type: string "7", expected u32)"},
      {R"({"formids":[null]})", "formids[0]: invalid type: null, expected u32"},
      {R"({"formids":[[1]]})", "formids[0]: invalid type: sequence, expected u32"},
      {R"({"formids":"1"})", R"(formids: invalid type: string "1", expected a sequence)"},
      {R"({"formids":null})", "formids: invalid type: null, expected a sequence"},
      {R"({"formids":{}})", "formids: invalid type: map, expected a sequence"},
      {R"([])", "invalid length 0, expected struct TalkingBody with 1 element"},
      {R"([[1,-2]])", "[0][1]: invalid value: integer `-2`, expected u32"},
  });
}

TEST(AudioPatch, EveryMemberOptional) {
  const AudioPatch empty = decode_body<AudioPatch>("{}");
  // These are optionals, so the test is for presence, not for true or nonzero.
  EXPECT_FALSE(empty.mute_input || empty.mute_output || empty.hard_mute || empty.output_gate_open ||
               empty.gain_input || empty.gain_output);

  const AudioPatch patch =
      decode_body<AudioPatch>(R"({"mute_input":false,"output_gate_open":true,"hard_mute":null,"gain_input":10})");
  // An empty optional does not equal false, so this also proves that an explicit false is kept
  // apart from an absent member.
  EXPECT_EQ(patch.mute_input, false);
  EXPECT_EQ(patch.output_gate_open, true);
  EXPECT_FALSE(patch.hard_mute);
  EXPECT_EQ(patch.gain_input, 10.0f);
  EXPECT_FALSE(patch.gain_output);

  // Declared order: mute_input, mute_output, hard_mute, output_gate_open, gain_input, gain_output.
  const AudioPatch ordered = decode_body<AudioPatch>("[true,false,null,true,0.5,2]");
  EXPECT_EQ(ordered.mute_input, true);
  EXPECT_EQ(ordered.mute_output, false);
  EXPECT_FALSE(ordered.hard_mute);
  EXPECT_EQ(ordered.output_gate_open, true);
  EXPECT_EQ(ordered.gain_input, 0.5f);
  EXPECT_EQ(ordered.gain_output, 2.0f);

  // Numbers are not taken as booleans nor strings as numbers. The array form needs all six
  // elements although the object form needs none.
  expect_shape_errors<AudioPatch>({
      {R"({"mute_input":1})", "mute_input: invalid type: integer `1`, expected a boolean"},
      {R"({"gain_output":"2"})", R"(gain_output: invalid type: string "2", expected f32)"},
      {R"([true])", "invalid length 1, expected struct AudioPatch with 6 elements"},
  });
}

TEST(SelectDeviceReq, KindRequiredNameOptional) {
  const SelectDeviceReq req = decode_body<SelectDeviceReq>(R"({"kind":"output"})");
  EXPECT_EQ(req.kind, "output");
  EXPECT_FALSE(req.name);
  // In the array form kind comes first, then name.
  EXPECT_EQ(decode_body<SelectDeviceReq>(R"(["input","Headset Mic"])").name, "Headset Mic");
  expect_shape_errors<SelectDeviceReq>({
      {R"({"name":"x"})", "missing field `kind`"},
      {R"({"kind":null})", "kind: invalid type: null, expected a string"},
  });
}

TEST(RangeBodies, RequiredFieldsInOrder) {
  EXPECT_EQ(decode_body<VoiceRangeBody>(R"({"range_units":20000})").range_units, 20000.0f);
  // A struct with one member still needs the array around it; the element is the member's value.
  EXPECT_EQ(decode_body<VoiceRangeBody>("[5]").range_units, 5.0f);
  const SourceRangeBody source = decode_body<SourceRangeBody>(R"(["Lydia", 1500.5])");
  EXPECT_EQ(source.name, "Lydia");
  EXPECT_EQ(source.range_units, 1500.5f);
  expect_shape_errors<VoiceRangeBody>({
      {R"({})", "missing field `range_units`"},
      {R"([1,2])", "invalid length 2, expected struct VoiceRangeBody with 1 element"},
  });
  // The name is required here, unlike the optional one of SelectDeviceReq.
  expect_shape_errors<SourceRangeBody>({
      {R"({"range_units":1})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `range_units`"},
  });
}

// Names and cell ids are kept, compared and announced by the bridge: up to 1024 bytes of UTF-8
// pass, a longer one is refused like a value out of range, under either name of the member.
TEST(TextMembers, NamesAndCellIdsLongerThanTheLimitAreRefused) {
  // The longest text that passes and one byte more; the messages below expect the limit to be
  // 1024.
  const std::string at_limit(max_text_member_bytes, 'c');
  const std::string over(max_text_member_bytes + 1, 'c');
  std::string multibyte;  // 342 arrows of three bytes: 1026 bytes in 342 characters
  for (int i = 0; i < 342; ++i) multibyte += "\xE2\x86\x92";
  // Puts the text into the JSON as it is, so it must hold nothing that needs escaping, such as a
  // quote or a backslash.
  const auto pos = [](std::string_view member, const std::string& text) {
    return R"({"x":0,"y":0,"z":0,"yaw":0,")" + std::string(member) + R"(":")" + text + R"("})";
  };
  EXPECT_EQ(decode_body<PosBody>(pos("cell_id", at_limit)).cell_id, at_limit);
  EXPECT_EQ(decode_body<PosBody>(pos("playerName", at_limit)).player_name, at_limit);
  EXPECT_EQ(decode_body<SourceRangeBody>(R"({"name":")" + at_limit + R"(","range_units":5})").name, at_limit);

  const std::string too_long = "invalid length 1025, expected a string of at most 1024 bytes";
  // The c_str() pointers belong to temporaries that live until the end of this whole statement,
  // and so through the call. Moving the table into a variable first would leave them dangling.
  // Unlike a wrong type, a length error names the declared member, so cellId is reported as
  // cell_id.
  expect_shape_errors<PosBody>({
      {pos("cell_id", over).c_str(), ("cell_id: " + too_long).c_str()},
      {pos("cellId", over).c_str(), ("cell_id: " + too_long).c_str()},
      {pos("player_name", over).c_str(), ("player_name: " + too_long).c_str()},
      {pos("cell_id", multibyte).c_str(),
       "cell_id: invalid length 1026, expected a string of at most 1024 bytes"},
  });
  // The array form too reports a length error under the member's name instead of its index.
  expect_shape_errors<SourceRangeBody>({
      {(R"({"name":")" + over + R"(","range_units":5})").c_str(), ("name: " + too_long).c_str()},
      {(R"([")" + over + R"(",0])").c_str(), ("name: " + too_long).c_str()},
  });
}

}  // namespace
}  // namespace vorna::http_api
