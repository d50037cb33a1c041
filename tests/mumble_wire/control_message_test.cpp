// Type numbers, names and the printed form of ControlMessage.

#include <gtest/gtest.h>

#include <climits>
#include <sstream>

#include <fmt/format.h>

#include "control_test_support.h"
#include "mumble_wire/control_frame.h"
#include "mumble_wire/control_message.h"

namespace vorna::mumble_wire {
namespace {

using testing::Bytes;
using testing::frame;

TEST(ControlMessage, VariantIndexIsTheWireType) {
  EXPECT_EQ(ControlMessage{MumbleProto::Version{}}.type(), 0);
  EXPECT_EQ(ControlMessage{UDPTunnel{}}.type(), 1);
  EXPECT_EQ(ControlMessage{MumbleProto::TextMessage{}}.type(), 11);
  EXPECT_EQ(ControlMessage{MumbleProto::CryptSetup{}}.type(), 15);
  EXPECT_EQ(ControlMessage{MumbleProto::SuggestConfig{}}.type(), 25);
  // 300 comes from the Other value itself, not from its place in the variant. The extra
  // parentheses keep the preprocessor from splitting the macro argument at the comma inside the
  // braces.
  EXPECT_EQ((ControlMessage{Other{300, {}}}.type()), 300);
  EXPECT_EQ(message_type_name(0), "Version");
  EXPECT_EQ(message_type_name(13), "ACL");
  EXPECT_EQ(message_type_name(21), "CodecVersion");
  EXPECT_EQ(message_type_name(25), "SuggestConfig");
  EXPECT_EQ(message_type_name(26), "Other");
}

TEST(ControlMessage, RejectTypeNames) {
  // Values on both sides of the known range, up to INT_MAX, must fall back to "None", the same
  // name as the real value 0.
  const std::pair<int, const char*> cases[] = {
      {0, "None"},          {1, "WrongVersion"}, {2, "InvalidUsername"}, {3, "WrongUserPW"},
      {4, "WrongServerPW"}, {5, "UsernameInUse"}, {6, "ServerFull"},    {7, "NoCertificate"},
      {8, "AuthenticatorFail"}, {9, "None"},     {-1, "None"},          {INT_MAX, "None"}};
  for (const auto& [value, name] : cases) EXPECT_EQ(reject_type_name(value), name) << value;

  // A server's Reject with type 9 (unknown to us) reads back as None.
  ControlFrameDecoder decoder;
  // 08 09 is type 9, and 12 04 introduces the four-byte reason. proto2 keeps an enum value it does
  // not know among the unknown fields, so type() returns its default and the reason still decodes.
  decoder.feed(frame(4, Bytes{0x08, 0x09, 0x12, 0x04, 'f', 'u', 'l', 'l'}));
  const auto reject = std::get<MumbleProto::Reject>(decoder.next()->as_variant());
  EXPECT_EQ(reject_type_name(reject.type()), "None");
  EXPECT_EQ(reject.reason(), "full");
}

TEST(ControlMessage, PrintedFormIsNameThenFieldsPresent) {
  MumbleProto::Reject reject;
  reject.set_type(MumbleProto::Reject::UsernameInUse);
  reject.set_reason("name \"Aldric\"\tin use");

  MumbleProto::CryptSetup crypt;
  // The explicit length keeps the leading zero byte, which would otherwise end the literal at
  // once.
  crypt.set_key(std::string("\x00\x01\xfe", 3));
  // Longer than the printer shows: the first 32 bytes appear as 64 digits, all '1' because each
  // byte is 0x11, followed by the full size.
  crypt.set_server_nonce(std::string(40, '\x11'));

  MumbleProto::UserStats stats;
  stats.set_session(4);
  // mutable_ creates the nested message and so makes it present, which is why it appears in the
  // output.
  stats.mutable_from_server()->set_good(10);
  stats.mutable_version()->set_os("Linux");

  MumbleProto::ServerSync sync;
  // 255 letters, two bytes of é and nine more characters make 266 bytes. A cut after 256 would
  // split the é, so the printed text backs up to 255, while the size given is still the full one.
  sync.set_welcome_text(std::string(255, 'a') + "é and more");  // cut inside the é

  AudioPacket speex;
  // No position is set, and the expected text has no position field at all rather than an empty
  // one.
  speex.session = 2;
  speex.sequence = 9;
  speex.payload = Speex{{{0x01}, {0x02, 0x03}}};

  const std::pair<ControlMessage, std::string> cases[] = {
      {MumbleProto::Ping{}, "Ping {}"},
      {reject, R"(Reject { type: UsernameInUse, reason: "name \"Aldric\"\tin use" })"},
      {crypt, "CryptSetup { key: <0001fe>, server_nonce: <" + std::string(64, '1') + "… 40 bytes> }"},
      {stats, R"(UserStats { session: 4, from_server: { good: 10 }, version: { os: "Linux" } })"},
      {sync, "ServerSync { welcome_text: \"" + std::string(255, 'a') + "\"… (266 bytes) }"},
      {UDPTunnel{speex},
       "UDPTunnel { packet: Audio { target: 0, session: 2, sequence: 9, payload: Speex { frames: "
       "[<01>, <0203>] } } }"},
      {Other{26, {0x0a, 0xff}}, "Other { type: 26, payload: <0aff> }"},
  };
  for (const auto& [message, printed] : cases) {
    EXPECT_EQ(to_string(message), printed);
  }

  // Streaming and fmt formatting are separate routes to the printed form, so each is checked once.
  std::ostringstream stream;
  stream << ControlMessage{MumbleProto::Ping{}};
  EXPECT_EQ(stream.str(), "Ping {}");
  EXPECT_EQ(fmt::format("[{}]", ControlMessage{Other{30, {}}}), "[Other { type: 30, payload: <> }]");
}

}  // namespace
}  // namespace vorna::mumble_wire
