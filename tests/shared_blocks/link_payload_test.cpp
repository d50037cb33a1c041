/*
 * Checks the three things prepared for Mumble's positional link: vectors, context bytes and
 * identity text. Each comes from its own function with plain arguments, so the tests share no
 * state. The vectors are compared as numbers, the other two byte for byte.
 */
#include "shared_blocks/link_payload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <numbers>
#include <string>

namespace vorna::shared_blocks {
namespace {

// The yaw is in radians: 0 faces north and a quarter turn up faces east.
struct VectorCase {
  const char* what;
  float x, y, z, yaw;
  Vec3 position;
  Vec3 front;
};

// One game unit is 0.0142875 m, so 100, 200, 300 become 1.42875, 2.8575 and 4.28625, with the last
// two swapped to put height second.
TEST(LinkPayload, VectorsAreMetresOnMumblesAxes) {
  const float half_pi = std::numbers::pi_v<float> / 2;
  const std::vector<VectorCase> cases = {
      {"origin facing north", 0, 0, 0, 0, {0, 0, 0}, {0, 0, 1}},
      {"game z is up, Mumble's second axis", 100, 200, 300, 0, {1.42875f, 4.28625f, 2.8575f}, {0, 0, 1}},
      {"facing east", -50, 0, 0, half_pi, {-0.714375f, 0, 0}, {1, 0, 0}},
      {"facing south", 0, 0, 0, std::numbers::pi_v<float>, {0, 0, 0}, {0, 0, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto v = link_vectors(c.x, c.y, c.z, c.yaw);
    for (int i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(v.position[i], c.position[i]) << "position " << i;
      // An absolute tolerance, because the cosine of a float half pi is a tiny number and not
      // exactly 0.
      EXPECT_NEAR(v.front[i], c.front[i], 1e-6f) << "front " << i;
    }
    // Turning about the vertical never tilts the head, so this is the same for each case.
    EXPECT_EQ(v.top, (Vec3{0, 1, 0}));
  }
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(LinkPayload, ContextIsThePrefixThenTheCellCutTo256Bytes) {
  using namespace std::string_literals;
  // The s suffix keeps the zero byte, which makes the prefix 12 bytes and leaves 256 - 12 = 244
  // for the cell.
  const auto prefix = "direr-vorna\0"s;
  EXPECT_EQ(link_context("A"), bytes(prefix + "A"));
  EXPECT_EQ(link_context(""), bytes(prefix));
  EXPECT_EQ(link_context("Chorrol \xC3\xA9"), bytes(prefix + "Chorrol \xC3\xA9"));

  const std::string fits(244, 'c');
  EXPECT_EQ(link_context(fits), bytes(prefix + fits));

  // A running alphabet, so that a cut at the wrong end or place would show.
  std::string long_cell;
  for (int i = 0; i < 300; ++i) long_cell.push_back(static_cast<char>('a' + i % 26));
  const auto context = link_context(long_cell);
  ASSERT_EQ(context.size(), 256u);
  EXPECT_EQ(context, bytes(prefix + long_cell.substr(0, 244)));
}

struct IdentityCase {
  std::string name;
  std::string cell;
  std::string identity;
};

TEST(LinkPayload, IdentityIsCompactJsonWithEscapes) {
  const std::vector<IdentityCase> cases = {
      {"Adventurer", "unknown", R"({"name":"Adventurer","cell":"unknown"})"},
      {"", "", R"({"name":"","cell":""})"},
      {"Jo\"e\\", "a\"b", R"({"name":"Jo\"e\\","cell":"a\"b"})"},
      {"tab\there\nnew\x01", "\x1f", R"({"name":"tab\there\nnew\u0001","cell":"\u001f"})"},
      {"Zo\xC3\xAB \xF0\x9F\x98\x80", "Cyrodiil/Imperial City", "{\"name\":\"Zo\xC3\xAB \xF0\x9F\x98\x80\",\"cell\":\"Cyrodiil/Imperial City\"}"},
      {"\",\"cell\":\"injected", "real", R"({"name":"\",\"cell\":\"injected","cell":"real"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto identity = link_identity(c.name, c.cell);
    EXPECT_EQ(identity, c.identity);
    // Reading it with a JSON library shows that the escapes mean the original strings.
    const auto parsed = nlohmann::json::parse(identity);
    EXPECT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed.at("name"), c.name);
    EXPECT_EQ(parsed.at("cell"), c.cell);
  }
}

}  // namespace
}  // namespace vorna::shared_blocks
