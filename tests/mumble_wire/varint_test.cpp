/*
 * Pins the varint codec from both ends. A shared table of values and their wire bytes drives the
 * writer and the reader, and the truncation test cuts those same entries short. read_varint takes
 * its span by reference and moves it past what it consumed, so most tests check what is left as
 * well as the value. Byte strings written by hand cover forms the writer does not choose, and
 * seeded random values check that the two directions agree.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>

#include "mumble_wire/voice_packet.h"
#include "support/hex.h"

namespace vorna::mumble_wire {
namespace {

using test::hex;

struct VarintCase {
  std::int64_t value;
  const char* bytes;
};

// Both edges of every form of the writer's table.
constexpr VarintCase kForms[] = {
    {0, "00"},
    {0x7F, "7F"},
    {0x80, "80 80"},
    {0x3FFF, "BF FF"},
    {0x4000, "C0 40 00"},
    {0x1FFFFF, "DF FF FF"},
    {0x200000, "E0 20 00 00"},
    {0xFFFFFFF, "EF FF FF FF"},
    {0x10000000, "F0 10 00 00 00"},
    {0xFFFFFFFF, "F0 FF FF FF FF"},
    {0x100000000, "F4 00 00 00 01 00 00 00 00"},
    {1'700'000'000'000'000, "F4 00 06 0A 24 18 1E 40 00"},
    {std::numeric_limits<std::int64_t>::max(), "F4 7F FF FF FF FF FF FF FF"},
    {-1, "FC"},
    {-2, "FD"},
    {-3, "FE"},
    {-4, "FF"},
    {-5, "F8 04"},
    {-0x81, "F8 80 80"},
    {-0x100000001, "F8 F4 00 00 00 01 00 00 00 00"},
    {std::numeric_limits<std::int64_t>::min(), "F8 F4 7F FF FF FF FF FF FF FF"},
};

// The exact bytes matter as well as the value: the reader accepts longer forms too, so a round
// trip alone would not notice a writer that stopped choosing the short one.
TEST(Varint, WritesAndReadsEveryForm) {
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.value);
    std::vector<std::uint8_t> written;
    write_varint(form.value, written);
    EXPECT_EQ(written, hex(form.bytes));

    const auto bytes = hex(form.bytes);
    std::span<const std::uint8_t> in(bytes);
    EXPECT_EQ(read_varint(in), form.value);
    EXPECT_TRUE(in.empty());
  }
}

TEST(Varint, ReaderAcceptsFormsTheWriterNeverProduces) {
  const struct {
    const char* bytes;
    std::int64_t value;
  } cases[] = {
      {"80 05", 5},                                   // two-byte form of a small value
      {"F3 00 00 01 00", 0x100},                      // low bits of 0xF0..0xF3 are ignored
      {"F7 00 00 00 00 00 00 00 2A", 42},             // likewise for 0xF4..0xF7
      {"F4 FF FF FF FF FF FF FF FF", -1},             // a 64-bit pattern is a signed value
      {"F8 F8 05", 5},                                // complement twice
      {"FA 07", -8},                                  // 0xF8..0xFB all complement
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const auto bytes = hex(c.bytes);
    std::span<const std::uint8_t> in(bytes);
    EXPECT_EQ(read_varint(in), c.value);
    EXPECT_TRUE(in.empty());
  }
}

// The lone F4 announces eight more bytes that are not there. Leaving it unread shows that a call
// stops at the end of its own value.
TEST(Varint, ReadsOneValueAndLeavesTheRest) {
  const auto bytes = hex("C0 40 00 7F F4");
  std::span<const std::uint8_t> in(bytes);
  EXPECT_EQ(read_varint(in), 0x4000);
  EXPECT_EQ(read_varint(in), 0x7F);
  EXPECT_EQ(in.size(), 1u);
}

// The cut runs from 0 to one byte less than the full form, so the empty buffer is covered too.
TEST(Varint, EveryTruncationFailsToFillTheBuffer) {
  for (const auto& form : kForms) {
    const auto bytes = hex(form.bytes);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << form.bytes << " cut at " << cut);
      std::span<const std::uint8_t> in(bytes.data(), cut);
      try {
        read_varint(in);
        ADD_FAILURE() << "read a truncated varint";
      } catch (const VoicePacketError& e) {
        EXPECT_STREQ(e.what(), "failed to fill whole buffer");
      }
    }
  }
}

// A reader that recursed once per F8 prefix would need a million stack frames here.
TEST(Varint, LongComplementChainDoesNotExhaustTheStack) {
  std::vector<std::uint8_t> bytes(1'000'000, 0xF8);
  bytes.push_back(0x05);
  std::span<const std::uint8_t> in(bytes);
  EXPECT_EQ(read_varint(in), 5);  // an even number of complements
}

TEST(Varint, RandomValuesRoundTrip) {
  std::mt19937_64 rng(20240607);
  for (int i = 0; i < 20000; ++i) {
    // Spread the magnitudes so every form is hit, on both signs.
    const auto shift = static_cast<int>(rng() % 64);
    // The shift is 0 to 63. With 0 the top bit may survive, so the value can already be negative
    // before the complement below.
    auto value = static_cast<std::int64_t>(rng() >> shift);
    // Complementing keeps small magnitudes small: 3 becomes -4, which has the one-byte form FF.
    if (rng() & 1) value = ~value;
    std::vector<std::uint8_t> written;
    write_varint(value, written);
    std::span<const std::uint8_t> in(written);
    ASSERT_EQ(read_varint(in), value);
    ASSERT_TRUE(in.empty());
  }
}

}  // namespace
}  // namespace vorna::mumble_wire
