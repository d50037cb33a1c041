/*
 * Checks the legacy voice packet codec against literal wire bytes, then against itself with random
 * packets. The two directions are not mirror images: the encoder writes the client form, which has
 * no session, while the decoder expects the server form, with a session varint after the header
 * byte. Audio that was encoded here therefore goes through as_from_server before it is decoded;
 * pings are the same in both forms. Bytes left after an audio payload become the position, which
 * the decoder keeps raw and read_position interprets later.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "mumble_wire/voice_packet.h"
#include "support/hex.h"

namespace vorna::mumble_wire {
namespace {

using test::hex;
using Bytes = std::vector<std::uint8_t>;

// Target and session keep their defaults and the terminator is false. The encoder does not write
// the session, so tests that decode the result add one through as_from_server.
AudioPacket opus_packet(std::uint64_t sequence, Bytes frame, std::optional<Bytes> position = std::nullopt) {
  AudioPacket audio;
  audio.sequence = sequence;
  audio.payload = Opus{std::move(frame), false};
  audio.position = std::move(position);
  return audio;
}

// What the server would send for a packet we wrote: the session varint after the header.
Bytes as_from_server(const Bytes& client_form, std::uint32_t session) {
  // Needs at least the header byte, as front() on an empty vector is undefined. With session 7,
  // "80 05 03 ..." becomes "80 07 05 03 ...".
  Bytes out{client_form.front()};
  write_varint(session, out);
  out.insert(out.end(), client_form.begin() + 1, client_form.end());
  return out;
}

// The header byte holds the type in its top three bits and the target in the low five: 0x20 is
// type 1, 0x80 is type 4, both with target 0. Sequence 0x1234 takes the two-byte varint 92 34, and
// the position is three little-endian floats, 1.5 being 00 00 C0 3F.
TEST(EncodeVoicePacket, ProducesTheWireBytesWeSend) {
  const struct {
    const char* name;
    LegacyVoicePacket packet;
    const char* bytes;
  } cases[] = {
      {"ping", PingPacket{1'700'000'000'000'000}, "20 F4 00 06 0A 24 18 1E 40 00"},
      {"opus with position", opus_packet(5, hex("AA BB CC"), position_bytes(1.5f, -2.0f, 100.0f)),
       "80 05 03 AA BB CC 00 00 C0 3F 00 00 00 C0 00 00 C8 42"},
      {"opus without position", opus_packet(5, hex("AA BB CC")), "80 05 03 AA BB CC"},
      {"empty opus frame", opus_packet(0x1234, {}), "80 92 34 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_voice_packet(c.packet), hex(c.bytes));
  }
}

// The overload with an output buffer must neither clear it nor write from its start, or the
// reserved bytes would be lost.
TEST(EncodeVoicePacket, AppendsAfterWhatTheBufferHolds) {
  Bytes out(4, 0xEE);  // room a crypt header would take
  encode_voice_packet(PingPacket{1}, out);
  EXPECT_EQ(out, hex("EE EE EE EE 20 01"));
}

// The sizes sit around the step from a one-byte to a two-byte varint: 127 fits in 7F, 128 needs 80
// 80, and 300 is 0x12C, written 81 2C.
TEST(OpusHeader, LengthAndTerminatorShareOneVarint) {
  const struct {
    std::size_t frame_size;
    const char* header;
  } cases[] = {{127, "7F"}, {128, "80 80"}, {300, "81 2C"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame_size);
    const Bytes frame(c.frame_size, 0x5A);
    const auto bytes = encode_voice_packet(opus_packet(0, frame));
    const auto header = hex(c.header);
    // The 2 counts the packet header byte and the single byte of sequence 0; the Opus header
    // starts right after them.
    ASSERT_EQ(bytes.size(), 2 + header.size() + c.frame_size);
    EXPECT_EQ(Bytes(bytes.begin() + 2, bytes.begin() + 2 + static_cast<std::ptrdiff_t>(header.size())), header);

    const auto decoded = std::get<AudioPacket>(decode_voice_packet(as_from_server(bytes, 3)));
    EXPECT_EQ(std::get<Opus>(decoded.payload), (Opus{frame, false}));
  }

  // A0 C8 is the two-byte varint for 0x20C8: bit 0x2000 is the terminator and the remaining 0xC8
  // is a length of 200.
  Bytes received = hex("80 07 01 A0 C8");  // session 7, sequence 1, then the Opus header
  // Exactly the 200 announced bytes follow, so nothing is left over and the position must be
  // absent, not an empty vector.
  received.resize(received.size() + 200, 0x11);
  const auto audio = std::get<AudioPacket>(decode_voice_packet(received));
  const auto& opus = std::get<Opus>(audio.payload);
  EXPECT_EQ(opus.frame.size(), 200u);
  EXPECT_TRUE(opus.terminator);
  EXPECT_FALSE(audio.position.has_value());
}

TEST(DecodeVoicePacket, ReadsEveryKindFromTheServer) {
  using Frames = std::vector<Bytes>;
  // In a CELT or Speex list the high bit of a length byte says another frame follows, and the low
  // seven bits are the length. Here 83 is three bytes with more to come, 80 an empty frame with
  // more to come, and 02 the last frame.
  AudioPacket celt_alpha;
  celt_alpha.target = 31;
  celt_alpha.session = 7;
  celt_alpha.sequence = 9;
  celt_alpha.payload = CeltAlpha{Frames{hex("01 02 03"), {}, hex("04 05")}};

  // Two bytes are too few for a position, yet they are expected back unchanged, because decoding
  // does not judge their length.
  AudioPacket speex;
  speex.session = 0x12345678;
  speex.sequence = 0x4000;
  speex.payload = Speex{Frames{hex("AB")}};
  speex.position = hex("01 02");

  // The session on the wire is 0x700000001, of which the low 32 bits, 1, are kept. The single
  // empty frame is one 00 byte, which still counts as a frame.
  AudioPacket celt_beta;
  celt_beta.target = 2;
  celt_beta.session = 1;  // the high bits of a 64-bit session are dropped
  celt_beta.sequence = 0;
  celt_beta.payload = CeltBeta{Frames{{}}};

  // A0 02 is 0x2002: the terminator bit plus a length of 2.
  AudioPacket opus;
  opus.target = 1;
  opus.session = 0xFFFFFFFF;
  opus.sequence = 1;
  opus.payload = Opus{hex("DE AD"), true};
  opus.position = hex("00 00 C0 3F 00 00 00 C0 00 00 C8 42");

  const struct {
    const char* name;
    const char* bytes;
    LegacyVoicePacket expected;
  } cases[] = {
      {"ping, trailing bytes ignored", "20 F4 00 06 0A 24 18 1E 40 00 99 98", PingPacket{1'700'000'000'000'000}},
      {"ping with target bits", "3F 05", PingPacket{5}},
      {"celt alpha", "1F 07 09 83 01 02 03 80 02 04 05", celt_alpha},
      {"speex with position", "40 F0 12 34 56 78 C0 40 00 01 AB 01 02", speex},
      {"celt beta", "62 F4 00 00 00 07 00 00 00 01 00 00", celt_beta},
      {"opus with terminator and position", "81 F0 FF FF FF FF 01 A0 02 DE AD 00 00 C0 3F 00 00 00 C0 00 00 C8 42",
       opus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_voice_packet(hex(c.bytes)), c.expected);
  }
}

// The text tells which step failed. A varint that is missing or cut short gives kFill; a frame
// list without its next length byte, or a frame longer than what is left, gives kEof. The lone C0
// must give kType although its session is missing too, so the type is judged before the session is
// read.
TEST(DecodeVoicePacket, RefusesWithTheErrorText) {
  constexpr const char* kFill = "failed to fill whole buffer";
  constexpr const char* kEof = "unexpected end of file";
  constexpr const char* kType = "unknown voice packet type";
  const struct {
    const char* name;
    const char* bytes;
    const char* message;
  } cases[] = {
      {"empty packet", "", kFill},
      {"ping without timestamp", "20", kFill},
      {"ping timestamp cut short", "20 F4 00 06", kFill},
      {"audio without session", "80", kFill},
      {"session cut short", "80 C0 01", kFill},
      {"stops inside the sequence", "80 07 81", kFill},
      {"no opus header", "80 07 01", kFill},
      {"opus header cut short", "80 07 01 81", kFill},
      {"opus length beyond the packet", "80 07 01 05 AA BB CC DD", kEof},
      {"negative opus header", "80 07 01 FC", kEof},
      {"celt list without a length byte", "00 07 01", kEof},
      {"celt list missing its next length byte", "00 07 01 81 AA", kEof},
      {"speex frame beyond the packet", "40 07 01 03 AA BB", kEof},
      {"type code 5", "A0 07 01 00", kType},
      {"type code 6", "C0", kType},
      {"type code 7", "FF 07 01 00", kType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode_voice_packet(hex(c.bytes));
      ADD_FAILURE() << "decoded";
    } catch (const VoicePacketError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A list of more frames than any real packet holds is walked to its end, so the position after it
// is found and a short list still fails, but only the first kMaxKeptLegacyFrames are kept.
TEST(DecodeVoicePacket, KeepsABoundedNumberOfLegacyFrames) {
  // The counts lie at the limit, one past it and far past it, so both the kept size and the walk
  // beyond it are checked.
  for (const std::size_t count : {kMaxKeptLegacyFrames, kMaxKeptLegacyFrames + 1, std::size_t{3'000'000}}) {
    Bytes bytes = {0x60, 0x07, 0x01};  // CELT beta, session 7, sequence 1
    // Starting at 1 leaves room for the empty last frame, so the list holds exactly count frames
    // and the first one contains 01.
    for (std::size_t i = 1; i < count; ++i) {
      bytes.push_back(0x81);  // a 1-byte frame, another follows
      bytes.push_back(static_cast<std::uint8_t>(i));
    }
    bytes.push_back(0x00);  // the last one, empty
    bytes.push_back(0xEE);  // the position
    const auto audio = std::get<AudioPacket>(decode_voice_packet(bytes));
    const auto& frames = std::get<CeltBeta>(audio.payload).frames;
    ASSERT_EQ(frames.size(), std::min(count, kMaxKeptLegacyFrames)) << count;
    EXPECT_EQ(frames[0], Bytes{0x01});
    // At the limit itself the empty last frame is still kept. With more frames it lies beyond the
    // limit and is dropped.
    if (count == kMaxKeptLegacyFrames) {
      EXPECT_TRUE(frames.back().empty());
    }
    EXPECT_EQ(audio.position, Bytes{0xEE});

    // Drops the position and the final 00, so the data ends in a frame marked 0x81. The walk must
    // fail there even when that frame is past those it keeps.
    bytes.resize(bytes.size() - 2);  // the list now ends after a frame that says another follows
    try {
      decode_voice_packet(bytes);
      ADD_FAILURE() << "a cut list decoded, " << count;
    } catch (const VoicePacketError& error) {
      EXPECT_STREQ(error.what(), "unexpected end of file");
    }
  }
}

TEST(Position, OnlyThreeFiniteFloatsCount) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Cuts the bytes when size is smaller and pads with 0x7F when it is larger. The 16-byte case
  // thus carries four extra bytes that must not affect the result.
  auto resized = [](Bytes bytes, std::size_t size) {
    bytes.resize(size, 0x7F);
    return bytes;
  };
  const struct {
    const char* name;
    std::optional<Bytes> bytes;
    std::optional<Position> expected;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"12 bytes", position_bytes(1.5f, -2.0f, 100.0f), Position{1.5f, -2.0f, 100.0f}},
      {"11 bytes", resized(position_bytes(1, 2, 3), 11), std::nullopt},
      {"NaN", position_bytes(1, nan, 3), std::nullopt},
      {"infinity", position_bytes(1, 2, -inf), std::nullopt},
      {"16 bytes, first 12 used", resized(position_bytes(-7, 8.25f, 0), 16), Position{-7, 8.25f, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_position(c.bytes), c.expected);
  }
}

// Decoding hands over 11, 12 or 16 bytes alike. The length matters only in read_position, which
// gives nothing for the 11.
TEST(Position, TravelsAsEverythingAfterThePayload) {
  for (std::size_t tail : {11u, 12u, 16u}) {
    SCOPED_TRACE(tail);
    Bytes bytes = hex("80 07 01 02 AA BB");
    const auto position = position_bytes(10, 20, 30);
    for (std::size_t i = 0; i < tail; ++i) bytes.push_back(i < 12 ? position[i] : 0xFF);
    const auto audio = std::get<AudioPacket>(decode_voice_packet(bytes));
    ASSERT_TRUE(audio.position.has_value());
    EXPECT_EQ(audio.position->size(), tail);
    EXPECT_EQ(read_position(audio.position).has_value(), tail >= 12);
  }
}

// Builds only packets that the wire form can carry unchanged, since the round trip compares whole
// packets. Targets stay below 32 to fit five bits, and the varying shifts spread timestamps and
// sequences over short and long varints.
LegacyVoicePacket random_packet(std::mt19937_64& rng) {
  auto random_bytes = [&](std::size_t size) {
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  };
  auto random_frames = [&] {
    // A list has one to four frames, because the wire has no form for an empty list. Each frame
    // stays below 128 bytes, the most seven length bits can express being 127.
    std::vector<Bytes> frames(1 + rng() % 4);
    for (auto& f : frames) f = random_bytes(rng() % 128);
    return frames;
  };
  if (rng() % 5 == 0) return PingPacket{rng() >> (rng() % 64)};
  AudioPacket audio;
  audio.target = static_cast<std::uint8_t>(rng() % 32);
  audio.session = static_cast<std::uint32_t>(rng());
  audio.sequence = rng() >> (rng() % 64);
  switch (rng() % 4) {
    case 0: audio.payload = CeltAlpha{random_frames()}; break;
    case 1: audio.payload = Speex{random_frames()}; break;
    case 2: audio.payload = CeltBeta{random_frames()}; break;
    // A frame below 1500 bytes keeps its length clear of the terminator bit, 0x2000.
    default: audio.payload = Opus{random_bytes(rng() % 1500), (rng() & 1) != 0}; break;
  }
  // The position has 1 to 20 bytes and is never empty: an empty one would leave nothing on the
  // wire and come back as absent.
  if (rng() % 3 != 0) audio.position = random_bytes(1 + rng() % 20);
  return audio;
}

TEST(VoicePacket, RandomPacketsRoundTrip) {
  std::mt19937_64 rng(77);
  for (int i = 0; i < 5000; ++i) {
    const auto packet = random_packet(rng);
    auto bytes = encode_voice_packet(packet);
    // The encoder left the session out, so the one the packet holds is put back. A ping has none
    // and is decoded as written.
    if (const auto* audio = std::get_if<AudioPacket>(&packet)) bytes = as_from_server(bytes, audio->session);
    ASSERT_EQ(decode_voice_packet(bytes), packet) << "packet " << i;
  }
}

}  // namespace
}  // namespace vorna::mumble_wire
