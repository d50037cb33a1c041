// Cutting frames out of the receive buffer and decoding them, without any I/O.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_test_support.h"
#include "mumble_wire/control_frame.h"

namespace vorna::mumble_wire {
namespace {

using testing::Bytes;
using testing::concat;
using testing::frame;

// Drains every complete message currently buffered.
std::vector<std::string> drain(ControlFrameDecoder& decoder) {
  // An exception from next() passes straight through and the messages collected so far are lost.
  // error_text relies on that throw.
  std::vector<std::string> printed;
  while (auto message = decoder.next()) printed.push_back(to_string(*message));
  return printed;
}

// Expects a decoder that has already been fed. The "(no error)" text stands for a drain that ended
// normally, and the table test below compares against the same string.
std::string error_text(ControlFrameDecoder& decoder) {
  try {
    drain(decoder);
  } catch (const ControlChannelError& e) {
    return e.what();
  }
  return "(no error)";
}

// Five frames chosen for their differences: a filled message, an empty body, a raw voice packet, a
// text message, and type 26, the first number after the known ones. kSampleMessages lists their
// printed forms in the same order, so the two must change together.
Bytes sample_stream() {
  MumbleProto::UserState user;
  user.set_session(7);
  user.set_name("Zoë");
  user.set_channel_id(3);
  MumbleProto::TextMessage text;
  text.set_actor(7);
  text.add_tree_id(0);
  text.set_message("SDR:2100");
  // Server-to-client Opus packet: header 0x80, session 7, sequence 5, frame AA BB CC, x y z.
  const Bytes voice = {0x80, 0x07, 0x05, 0x03, 0xAA, 0xBB, 0xCC, 0x00, 0x00, 0xC0, 0x3F,
                       0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0xC8, 0x42};
  return concat({frame(9, user.SerializeAsString()), frame(3, Bytes{}), frame(1, voice),
                 frame(11, text.SerializeAsString()), frame(26, Bytes{0x01, 0x02})});
}

// The position is printed as its twelve raw bytes, so its hex matches the end of the voice packet
// above.
const std::vector<std::string> kSampleMessages = {
    R"(UserState { session: 7, name: "Zoë", channel_id: 3 })",
    "Ping {}",
    "UDPTunnel { packet: Audio { target: 0, session: 7, sequence: 5, payload: Opus { frame: "
    "<aabbcc>, terminator: false }, position: <0000c03f000000c00000c842> } }",
    R"(TextMessage { actor: 7, tree_id: [0], message: "SDR:2100" })",
    "Other { type: 26, payload: <0102> }"};

TEST(ControlFrameDecoder, DecodesFramesWhateverTheReadBoundaries) {
  const Bytes stream = sample_stream();

  ControlFrameDecoder whole;
  whole.feed(stream);
  EXPECT_EQ(drain(whole), kSampleMessages);
  // Nothing may be left over once the last frame is out.
  EXPECT_EQ(whole.buffered(), 0u);

  ControlFrameDecoder byte_by_byte;
  std::vector<std::string> printed;
  for (std::uint8_t byte : stream) {
    // Draining after each byte calls next() on every incomplete prefix, which must yield nothing,
    // neither throwing nor losing the bytes already held.
    byte_by_byte.feed(Bytes{byte});
    for (auto& message : drain(byte_by_byte)) printed.push_back(std::move(message));
  }
  EXPECT_EQ(printed, kSampleMessages);

  // Every cut into two reads: inside headers, inside payloads and on frame boundaries.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // A fresh decoder for each cut keeps the cases independent. The first and last cuts make one
    // of the two reads empty, so feeding zero bytes is covered too.
    ControlFrameDecoder decoder;
    decoder.feed({stream.data(), cut});
    std::vector<std::string> got = drain(decoder);
    decoder.feed({stream.data() + cut, stream.size() - cut});
    for (auto& message : drain(decoder)) got.push_back(std::move(message));
    EXPECT_EQ(got, kSampleMessages) << "cut at " << cut;
  }
}

TEST(ControlFrameDecoder, LengthLimitIsCheckedOnTheHeaderAlone) {
  ControlFrameDecoder at_limit;
  // Type 0x1A is 26, an unknown type, so the payload comes back raw and the filler need not be
  // valid protobuf.
  at_limit.feed(Bytes{0x00, 0x1A, 0x00, 0x7F, 0xFF, 0xFF});
  EXPECT_FALSE(at_limit.next().has_value()) << "0x7FFFFF is allowed: wait for the payload";
  // Parentheses matter here: this is kMaxControlPayload copies of 0x5A, whereas braces would ask
  // for a list of two elements.
  const Bytes payload(kMaxControlPayload, 0x5A);
  at_limit.feed(payload);
  auto message = at_limit.next();
  ASSERT_TRUE(message.has_value());
  const auto& other = std::get<Other>(message->as_variant());
  EXPECT_EQ(other.type, 26);
  EXPECT_EQ(other.payload, payload);

  // 0x800000 is the first length over the limit. 0xFFFFFFFF is the largest the header can hold;
  // adding the 6 header bytes to it in 32 bits would wrap to 5, so the limit has to be tested
  // before any such sum.
  for (const Bytes& header : {Bytes{0x00, 0x03, 0x00, 0x80, 0x00, 0x00},
                              Bytes{0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xFF}}) {
    ControlFrameDecoder over;
    over.feed(header);
    EXPECT_EQ(error_text(over), "packet too long");
    EXPECT_EQ(over.buffered(), 6u) << "nothing is consumed";
  }
}

TEST(ControlFrameDecoder, EndOfStreamIsCleanOnlyBetweenFrames) {
  ControlFrameDecoder decoder;
  // A stream that ends before its first byte counts as a clean end.
  EXPECT_NO_THROW(decoder.finish());
  decoder.feed(frame(3, Bytes{}));
  decoder.feed(Bytes{0x00, 0x03, 0x00});  // a second header, cut short
  // The complete Ping is still delivered although torn bytes follow it; the error belongs to
  // finish(), not to next().
  ASSERT_TRUE(decoder.next().has_value());
  EXPECT_FALSE(decoder.next().has_value());
  try {
    decoder.finish();
    FAIL() << "a torn frame must not end cleanly";
  } catch (const ControlChannelError& e) {
    EXPECT_STREQ(e.what(), "bytes remaining on stream");
  }

  ControlFrameDecoder header_only;
  // Here the header is whole and announces two bytes, but only one arrives, so the stream ends
  // inside a body rather than a header.
  header_only.feed(Bytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x08});
  EXPECT_FALSE(header_only.next().has_value());
  EXPECT_THROW(header_only.finish(), ControlChannelError);
}

TEST(ControlFrameDecoder, AppliesProto2RulesAndTheVoiceCodecsErrors) {
  // This message is left incomplete on purpose, so the table serialises it with
  // SerializePartialAsString; the ordinary call expects required fields to be set.
  MumbleProto::BanList bans;
  bans.add_bans()->set_mask(24);  // BanEntry.address is required too
  struct Case {
    const char* what;
    Bytes frame;
    const char* error;  // nullptr: decodes
  };
  // How the less obvious bytes fail: CodecVersion sets fields 1 and 3 but not 2; 0x80 has its
  // continuation bit set with no byte after it; 0xA0 >> 5 is type code 5; and the short Opus frame
  // announces five bytes but holds one.
  const Case cases[] = {
      {"empty Ping", frame(3, Bytes{}), nullptr},
      {"empty CryptSetup", frame(15, Bytes{}), nullptr},
      {"empty TextMessage", frame(11, Bytes{}),
       "invalid TextMessage message: a required field is missing"},
      {"empty UserRemove", frame(8, Bytes{}),
       "invalid UserRemove message: a required field is missing"},
      {"CodecVersion without beta", frame(21, Bytes{0x08, 0x01, 0x18, 0x01}),
       "invalid CodecVersion message: a required field is missing"},
      {"nested required field", frame(10, bans.SerializePartialAsString()),
       "invalid BanList message: a required field is missing"},
      {"varint cut short", frame(9, Bytes{0x08, 0x80}),
       "invalid UserState message: malformed protobuf encoding"},
      {"empty tunnel", frame(1, Bytes{}), "failed to fill whole buffer"},
      {"tunnel type code 5", frame(1, Bytes{0xA0, 0x01, 0x02}), "unknown voice packet type"},
      {"tunnel Opus frame short", frame(1, Bytes{0x80, 0x01, 0x02, 0x05, 0xAA}),
       "unexpected end of file"},
  };
  for (const auto& c : cases) {
    ControlFrameDecoder decoder;
    decoder.feed(c.frame);
    EXPECT_EQ(error_text(decoder), c.error ? c.error : "(no error)") << c.what;
  }

  ControlFrameDecoder empty_ping;
  empty_ping.feed(frame(3, Bytes{}));
  // The message is copied out in this statement, because the optional returned by next() is a
  // temporary that is gone at its end.
  const auto ping = std::get<MumbleProto::Ping>(empty_ping.next()->as_variant());
  // Absent fields stay absent after decoding instead of being filled with defaults.
  EXPECT_FALSE(ping.has_timestamp() || ping.has_good() || ping.has_tcp_ping_avg());
}

TEST(ControlFrameDecoder, UnknownTypesArriveAsOtherAndDoNotStopTheStream) {
  ControlFrameDecoder decoder;
  // 0xFFFF is the highest type the two header bytes can hold. The Ping at the end shows that the
  // unknown frames were consumed at their exact length.
  decoder.feed(concat({frame(26, Bytes{0xDE, 0xAD}), frame(0xFFFF, Bytes{}), frame(3, Bytes{})}));
  auto first = decoder.next();
  auto second = decoder.next();
  auto third = decoder.next();
  // Fatal on purpose, as the lines below dereference all three.
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->type(), 26);
  EXPECT_EQ(std::get<Other>(first->as_variant()).payload, (Bytes{0xDE, 0xAD}));
  EXPECT_EQ(second->type(), 0xFFFF);
  EXPECT_EQ(second->name(), "Other");
  EXPECT_EQ(third->name(), "Ping");
}

TEST(ControlFrameEncoder, WritesHeaderThenBody) {
  MumbleProto::UserState user;
  user.set_session(1);  // body 08 01
  Bytes out = {0xEE};  // appends after what is already there
  append_control_frame(user, out);
  // Other supplies its own type number, 40 or 0x28, and its payload is written unchanged.
  append_control_frame(Other{40, {0x01, 0x02, 0x03}}, out);
  EXPECT_EQ(out, (Bytes{0xEE, 0x00, 0x09, 0x00, 0x00, 0x00, 0x02, 0x08, 0x01,
                        0x00, 0x28, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03}));

  // Whatever we write, our own decoder reads back (a ping voice packet reads the same in
  // both directions).
  Bytes frames;
  append_control_frame(MumbleProto::Ping{}, frames);
  append_control_frame(UDPTunnel{PingPacket{1700000000000000}}, frames);
  ControlFrameDecoder decoder;
  decoder.feed(frames);
  EXPECT_EQ(drain(decoder),
            (std::vector<std::string>{"Ping {}", "UDPTunnel { packet: Ping { timestamp: 1700000000000000 } }"}));
}

}  // namespace
}  // namespace vorna::mumble_wire
