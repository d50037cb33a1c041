// What the bridge sends, checked by parsing the encoded frames with protobuf's own parser
// (and, where short, byte for byte): exactly the fields we mean to send are present.

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "control_test_support.h"
#include "base/wall_clock.h"
#include "mumble_wire/control_builders.h"
#include "mumble_wire/control_frame.h"

namespace vorna::mumble_wire {
namespace {

using testing::Bytes;

// Frames message and checks the header; returns the body.
std::string encoded_body(const ControlMessage& message, std::uint16_t expected_type) {
  Bytes out;
  append_control_frame(message, out);
  EXPECT_GE(out.size(), kControlHeaderSize);
  // Type and length are big-endian, so the bytes are put together by hand and the check does not
  // depend on the host's byte order.
  EXPECT_EQ((out[0] << 8) | out[1], expected_type);
  // The top byte is widened to uint32_t before the shift: as a plain int, a value of 0x80 or more
  // shifted by 24 would reach the sign bit.
  const std::uint32_t length = (std::uint32_t{out[2]} << 24) | (out[3] << 16) | (out[4] << 8) | out[5];
  EXPECT_EQ(length, out.size() - kControlHeaderSize);
  return std::string(out.begin() + kControlHeaderSize, out.end());
}

// ParseFromString also fails when a required field is missing. The check for unknown fields then
// shows that no top-level field lies outside the schema, so a stray tag cannot slip past the
// callers' has_ checks.
template <class Message>
Message parse(const std::string& body) {
  Message parsed;
  EXPECT_TRUE(parsed.ParseFromString(body));
  EXPECT_TRUE(parsed.unknown_fields().empty());
  return parsed;
}

TEST(ControlBuilders, VersionAdvertises144WithoutVersionV2) {
  const auto body = encoded_body(make_version(), 0);
  const auto version = parse<MumbleProto::Version>(body);
  EXPECT_TRUE(version.has_version_v1());
  // One byte each for minor and patch below the major number: 1 << 16 | 4 << 8 | 4 is 0x10404,
  // version 1.4.4.
  EXPECT_EQ(version.version_v1(), 0x10404u);
  EXPECT_FALSE(version.has_version_v2());
  EXPECT_EQ(version.release(), "vorna-mumble-bridge/0.13 (legacy-voice)");
  EXPECT_EQ(version.os(), "Windows");
  EXPECT_EQ(version.os_version(), "10");
  // Tag 08 is field 1 as a varint. The next three bytes give 4 + (8 << 7) + (4 << 14) = 66564,
  // which is 0x10404.
  EXPECT_EQ(body.substr(0, 4), std::string("\x08\x84\x88\x04", 4));
}

// The byte comparison at the end builds its literal in pieces because hex escapes are greedy: in
// "\x06Aldric" the A would count as another hex digit. The length 12 is passed because the zero
// byte would otherwise end the string; it is 2 + 6 for the name, 2 for the password and 2 for
// opus.
TEST(ControlBuilders, AuthenticateSendsAnEmptyPassword) {
  const auto body = encoded_body(make_authenticate("Aldric"), 2);
  const auto auth = parse<MumbleProto::Authenticate>(body);
  EXPECT_EQ(auth.username(), "Aldric");
  // proto2 tracks presence apart from value, so a password set to "" still goes out as a tag and a
  // zero length. Checking the value alone would not notice a field left unset, since that reads as
  // "" too.
  EXPECT_TRUE(auth.has_password());
  EXPECT_EQ(auth.password(), "");
  EXPECT_TRUE(auth.has_opus());
  EXPECT_TRUE(auth.opus());
  EXPECT_EQ(auth.tokens_size(), 0);
  EXPECT_EQ(auth.celt_versions_size(), 0);
  EXPECT_FALSE(auth.has_client_type());
  // username, password (length 0), opus
  EXPECT_EQ(body, std::string("\x0a\x06" "Aldric" "\x12\x00\x28\x01", 12));
}

TEST(ControlBuilders, PingCarriesAllElevenFields) {
  PingFigures figures;
  figures.good = 11;
  figures.late = 2;
  figures.lost = 3;
  figures.udp_packets = 400;
  figures.voice_packets_sent = 0x1'0000'0007;  // only the low 32 bits go out
  figures.udp_ping_avg_ms = 12.5f;

  // The default figures matter as much as the filled ones: a builder that skipped zero values
  // would pass the value checks, because unset fields read as zero, but fail the has_ checks.
  for (const PingFigures& f : {PingFigures{}, figures}) {
    const auto ping = parse<MumbleProto::Ping>(encoded_body(make_ping(1700000000000000, f), 3));
    EXPECT_TRUE(ping.has_timestamp() && ping.has_good() && ping.has_late() && ping.has_lost() &&
                ping.has_resync() && ping.has_udp_packets() && ping.has_tcp_packets() &&
                ping.has_udp_ping_avg() && ping.has_udp_ping_var() && ping.has_tcp_ping_avg() &&
                ping.has_tcp_ping_var());
    EXPECT_EQ(ping.timestamp(), 1700000000000000u);
    EXPECT_EQ(ping.good(), f.good);
    EXPECT_EQ(ping.late(), f.late);
    EXPECT_EQ(ping.lost(), f.lost);
    EXPECT_EQ(ping.resync(), 0u);
    EXPECT_EQ(ping.udp_packets(), f.udp_packets);
    // The cast repeats the narrowing expected of the builder: 0x1'0000'0007 becomes 7.
    EXPECT_EQ(ping.tcp_packets(), static_cast<std::uint32_t>(f.voice_packets_sent));
    EXPECT_EQ(ping.udp_ping_avg(), f.udp_ping_avg_ms);
    EXPECT_EQ(ping.udp_ping_var(), 0.0f);
    // Resync, both variances and this average do not come from the figures: they hold the same
    // constants in both rounds.
    EXPECT_EQ(ping.tcp_ping_avg(), 5.0f);
    EXPECT_EQ(ping.tcp_ping_var(), 0.0f);
  }
  // Compares with a literal 7, so the truncation is also checked without the cast used in the
  // loop.
  EXPECT_EQ(parse<MumbleProto::Ping>(encoded_body(make_ping(0, figures), 3)).tcp_packets(), 7u);
}

TEST(ControlBuilders, PingTimestampIsWallClockMicroseconds) {
  // Sampled before the call under test, so the difference below cannot be negative while the clock
  // runs forward.
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  const auto now = base::unix_time_us();  // what the ping task stamps Pings with
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  // The two bounds together pin the unit: milliseconds or seconds would fall below `before`, and
  // nanoseconds would overshoot the ten-second margin by far.
  EXPECT_LT(now - static_cast<std::uint64_t>(before), 10'000'000u);
}

TEST(ControlBuilders, TextMessageGoesToTheWholeTree) {
  const auto body = encoded_body(make_text_message("CELL:tamriel-12"), 11);
  const auto text = parse<MumbleProto::TextMessage>(body);
  EXPECT_FALSE(text.has_actor());
  EXPECT_EQ(text.session_size(), 0);
  EXPECT_EQ(text.channel_id_size(), 0);
  ASSERT_EQ(text.tree_id_size(), 1);
  // Id 0 is the root channel, so addressing its tree covers every channel. The value equals the
  // field's default, which is why the size is asserted first.
  EXPECT_EQ(text.tree_id(0), 0u);
  EXPECT_EQ(text.message(), "CELL:tamriel-12");
  // 0x20 is field 4 with wire type 0 (4 << 3 | 0). A packed list would start with 0x22 and a
  // length instead.
  EXPECT_EQ(body.substr(0, 2), std::string("\x20\x00", 2)) << "tree_id unpacked, as proto2 writes it";
}

// The body is not protobuf, so it is compared as bytes without parse(). 0x80 holds type 4 in the
// top three bits and target 0 below; then come sequence 5, length 3, the frame and three
// little-endian floats, 1.5f being 00 00 C0 3F. No session number is present in this direction.
TEST(ControlBuilders, UdpTunnelBodyIsTheRawVoicePacket) {
  AudioPacket audio;
  audio.sequence = 5;
  audio.payload = Opus{{0xAA, 0xBB, 0xCC}, false};
  audio.position = position_bytes(1.5f, -2.0f, 100.0f);
  const auto body = encoded_body(make_udp_tunnel(audio), 1);
  EXPECT_EQ(Bytes(body.begin(), body.end()),
            (Bytes{0x80, 0x05, 0x03, 0xAA, 0xBB, 0xCC, 0x00, 0x00, 0xC0, 0x3F, 0x00, 0x00, 0x00,
                   0xC0, 0x00, 0x00, 0xC8, 0x42}));
}

TEST(ControlBuilders, CryptSetupResyncRequestIsEmptyAndTheAnswerCarriesOnlyTheClientNonce) {
  EXPECT_EQ(encoded_body(make_crypt_resync_request(), 15), "");

  std::array<std::uint8_t, 16> nonce{};
  // Sixteen different bytes, F0 to FF, so a swapped, repeated or dropped byte changes the result.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xF0 + i);
  const auto body = encoded_body(make_crypt_client_nonce(nonce), 15);
  const auto setup = parse<MumbleProto::CryptSetup>(body);
  EXPECT_FALSE(setup.has_key());
  EXPECT_FALSE(setup.has_server_nonce());
  EXPECT_EQ(setup.client_nonce(), std::string(nonce.begin(), nonce.end()));
  // field 2, length 16, the nonce
  EXPECT_EQ(body.substr(0, 2), std::string("\x12\x10", 2));
  // Two bytes of tag and length plus sixteen of nonce leave no room for another field.
  EXPECT_EQ(body.size(), 18u);
}

}  // namespace
}  // namespace vorna::mumble_wire
