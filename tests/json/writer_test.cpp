/*
 * Drives Writer through chained calls and compares its text with the JSON expected, byte for byte.
 * Each case starts a fresh Writer, opens a container, adds members or values and, except where an
 * error is provoked, closes it before text() is read. Numbers, optionals, containers, escaping,
 * both styles and the refusal of invalid UTF-8 are covered.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <vector>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vorna::json {
namespace {

// Members keep the order of the calls, so "zeta" stays before "alpha". The largest 64-bit value
// must come out digit for digit, which a detour through a double would spoil. An empty optional
// keeps its key and gives null.
TEST(Writer, CompactMembersInInsertionOrder) {
  Writer w;
  w.begin_object()
      .member("zeta", true)
      .member("alpha", false)
      .member("count", std::uint64_t{18446744073709551615u})
      .member("small", std::uint32_t{7})
      .member("negative", -3)
      .member("gain", 4.0f)
      .member("level", 0.1f)
      .member("tiny", 1e-7f)
      .member("absent", std::optional<float>{})
      .member("present", std::optional<std::string>{"mic"})
      .member("none", std::nullopt)
      .member("name", "ok");
  // key() writes the name and colon; the container opened next becomes that member's value.
  w.key("settings").begin_object().member("gain_input", 1.0f).end_object();
  w.key("list").begin_array().value(1u).value("two").begin_object().end_object().end_array();
  w.key("empty").begin_array().end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            R"({"zeta":true,"alpha":false,"count":18446744073709551615,"small":7,"negative":-3,)"
            R"("gain":4.0,"level":0.1,"tiny":1e-7,"absent":null,"present":"mic","none":null,"name":"ok",)"
            R"("settings":{"gain_input":1.0},"list":[1,"two",{}],"empty":[]})");
}

// A vector keeps its order, while std::map iterates by key, so "Aela" precedes "Lydia" although it
// was given second.
TEST(Writer, ContainersBecomeArraysAndObjects) {
  Writer w;
  w.begin_object()
      .member("input_devices", std::vector<std::string>{"Mic", "Line In"})
      .member("output_devices", std::vector<std::string>{})
      .member("ranges", std::map<std::string, float>{{"Lydia", 1500.0f}, {"Aela", 2100.0f}})
      .end_object();
  EXPECT_EQ(w.text(), R"({"input_devices":["Mic","Line In"],"output_devices":[],"ranges":{"Aela":2100.0,"Lydia":1500.0}})");
}

// JSON has no notation for infinity or NaN; null keeps the element's place in the array.
TEST(Writer, NonFiniteFloatsAreNull) {
  Writer w;
  w.begin_array()
      .value(std::numeric_limits<float>::infinity())
      .value(-std::numeric_limits<float>::infinity())
      .value(std::numeric_limits<float>::quiet_NaN())
      .value(std::numeric_limits<double>::infinity())
      .end_array();
  EXPECT_EQ(w.text(), "[null,null,null,null]");
}

TEST(Writer, EscapesWhatJsonRequiresAndKeepsUtf8) {
  // The NUL is appended as a one-character string, because inside the literal it would end the
  // text there.
  const std::string raw = std::string("q\"b\\s/\b\f\n\r\t") + '\x01' + '\x1f' + '\x7f' + "é€😀" + std::string(1, '\0');
  Writer w;
  w.begin_object().member(raw, raw).end_object();
  // The slash, 0x7f and the UTF-8 characters pass unescaped. 0x7f sits in an ordinary literal
  // since a raw one would keep the backslash.
  const std::string escaped = R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)" "\x7f" "é€😀" R"(\u0000")";
  EXPECT_EQ(w.text(), "{" + escaped + ":" + escaped + "}");
  // And any JSON reader gets the original text back.
  EXPECT_EQ(nlohmann::json::parse(w.text())[raw], raw);
}

TEST(Writer, InvalidUtf8IsAnEncodingErrorAndLeavesTheTextAsItWas) {
  // In order: a byte that never occurs in UTF-8, a lead byte with nothing after it, an overlong
  // "/", the surrogate U+D800, U+110000 just past the last code point, and a three-byte character
  // cut after two.
  const char* bad[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"};
  for (const char* text : bad) {
    Writer value_writer;
    value_writer.begin_object().member("ok", 1u).key("name");
    EXPECT_THROW(value_writer.value(text), WriteError) << text;
    EXPECT_EQ(value_writer.text(), R"({"ok":1,"name":)");

    Writer key_writer;
    key_writer.begin_object().member("ok", 1u);
    EXPECT_THROW(key_writer.key(text), WriteError) << text;
    // No comma after the 1: a refused key must not leave even its separator behind.
    EXPECT_EQ(key_writer.text(), R"({"ok":1)");
  }
}

TEST(Writer, PrettyStyleUsesTwoSpacesAndNoFinalNewline) {
  Writer w(Writer::Style::pretty);
  w.begin_object().member("a", 1u).member("b", std::optional<bool>{});
  w.key("list").begin_array().value(1.5f).value("x").end_array();
  w.key("nested").begin_object().member("c", false).end_object();
  w.key("empty_object").begin_object().end_object();
  w.key("empty_list").begin_array().end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": null,\n"
            "  \"list\": [\n"
            "    1.5,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"c\": false\n"
            "  },\n"
            "  \"empty_object\": {},\n"
            "  \"empty_list\": []\n"
            "}");
}

}  // namespace
}  // namespace vorna::json
