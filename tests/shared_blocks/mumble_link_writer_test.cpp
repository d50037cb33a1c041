/*
 * Drives a MumbleLinkWriter against a block that the test maps under the same random name, so both
 * sides of the shared memory can be seen in one process. The writer is closed, waiting or active:
 * open picks the first state from the block's version, and while it isn't active, update looks at
 * the block again when its own tick reaches a multiple of 100. The tests therefore step the tick
 * to just short of such a multiple, change the block through the fixture, and then take the step
 * that makes the writer look.
 */
#include "shared_blocks/mumble_link_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "scoped_block_name.h"

namespace vorna::shared_blocks {
namespace {

using testing::ScopedBlockName;
using Attachment = MumbleLinkWriter::Attachment;

constexpr std::string_view app_name = "Wyndhaven Realm";
constexpr std::string_view description = "Wyndhaven Realm proximity voice bridge";

// Turns each char into one unit, so it holds for ASCII only: the bytes of a longer UTF-8 sequence
// would become separate units.
std::basic_string<LinkCodeUnit> wide(std::string_view ascii) { return {ascii.begin(), ascii.end()}; }

template <std::size_t N>
std::basic_string<LinkCodeUnit> text_of(const std::array<LinkCodeUnit, N>& field) {
  // Stops at the first zero. If the field has none, find returns the end and the text is all N
  // units, with no read past the array.
  return {field.data(), static_cast<std::size_t>(std::find(field.begin(), field.end(), 0) - field.begin())};
}

// Plays the Mumble client: creates the block (zeroed, version 0) and reads or pokes at it.
class MumbleLinkWriterTest : public ::testing::Test {
 protected:
  // Declared before the mapping and so destroyed after it: the test's view is released first, then
  // the name is removed.
  ScopedBlockName name{mumble_link_object_name()};
  // Empty until create_block has run. The helpers that read or poke the block dereference it
  // unchecked, so a test must create the block first.
  std::optional<SharedMemory> mumble_block;

  void create_block() { mumble_block = SharedMemory::create_or_open(name, sizeof(PlatformLinkedMem)); }

  // Returns a copy, so a block read before an update doesn't change with it. Read again to see
  // later writes.
  PlatformLinkedMem read_block() const {
    PlatformLinkedMem block;
    std::memcpy(&block, mumble_block->data(), sizeof block);
    return block;
  }

  void poke(std::size_t offset, std::uint32_t value) { std::memcpy(mumble_block->data() + offset, &value, sizeof value); }
  void set_version(std::uint32_t v) { poke(offsetof(PlatformLinkedMem, version), v); }
  void set_tick(std::uint32_t t) { poke(offsetof(PlatformLinkedMem, tick), t); }

  bool block_is_zero() const {
    return std::all_of(mumble_block->data(), mumble_block->data() + sizeof(PlatformLinkedMem),
                       [](std::byte b) { return b == std::byte{0}; });
  }

  // Another program feeding Mumble: version 2, its own name, some tick.
  void act_as_other_writer(std::uint32_t tick) {
    // The name is new, so the block starts zeroed; what isn't set below stays zero.
    create_block();
    set_version(2);
    set_tick(tick);
    auto* name_field = mumble_block->data() + offsetof(PlatformLinkedMem, name);
    const LinkCodeUnit other[] = {'O', 't', 'h', 'e', 'r', 0};
    std::memcpy(name_field, other, sizeof other);
  }

  std::unique_ptr<MumbleLinkWriter> open_writer() {
    auto writer = std::make_unique<MumbleLinkWriter>(name);
    // Attaching is tried here, so a block that the writer should find at once must be set up
    // before this call.
    writer->open(app_name, description);
    return writer;
  }

  // The target is a value of the writer's own tick, not a number of updates: going from 50 to 99
  // takes 49 of them. It works without a block too, because the local tick counts on while
  // detached. A target already reached does nothing.
  static void update_until(MumbleLinkWriter& writer, std::uint32_t tick) {
    const LinkVectors at_rest;
    while (writer.local_block().tick < tick) writer.update(at_rest, at_rest);
  }
};

TEST_F(MumbleLinkWriterTest, OpenAttachesByTheBlocksVersion) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> version;  // empty: no block
    std::size_t block_size;
    Attachment expected;
  };
  // The last row has version 0 like the fresh block, so only its size of 88 bytes can be what
  // keeps the writer detached.
  const Case cases[] = {
      {"no Mumble client", std::nullopt, 0, Attachment::detached_closed},
      {"fresh block", 0u, sizeof(PlatformLinkedMem), Attachment::attached_active},
      {"another writer's block", 2u, sizeof(PlatformLinkedMem), Attachment::attached_waiting},
      {"a block too small to be Mumble's", 0u, 88, Attachment::detached_closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedBlockName case_name(mumble_link_object_name());
    // Outlives the writer declared below, so the block is still mapped when the writer is
    // destroyed at the end of each round.
    std::optional<SharedMemory> block;
    if (c.version) {
      block = SharedMemory::create_or_open(case_name, c.block_size);
      std::memcpy(block->data(), &*c.version, 4);
    }
    MumbleLinkWriter writer(case_name);
    writer.open(app_name, description);
    EXPECT_EQ(writer.attachment(), c.expected);
  }
}

TEST_F(MumbleLinkWriterTest, ActiveWriterPublishesTheWholeBlockOnEveryUpdate) {
  create_block();
  auto writer = open_writer();
  ASSERT_EQ(writer->attachment(), Attachment::attached_active);
  EXPECT_TRUE(block_is_zero()) << "open must not publish before the first update";

  // The zero before the last byte shows that the context is counted bytes and not a string: a
  // length taken up to the zero would be 11, not 13.
  const std::uint8_t context[] = {'d', 'i', 'r', 'e', 'r', '-', 'v', 'o', 'r', 'n', 'a', 0, 'A'};
  writer->set_context(context);
  writer->set_identity(R"({"name":"Zo\u00eb","cell":"A"})");
  const LinkVectors avatar{.position = {1.42875f, 4.28625f, 2.8575f}, .front = {1, 0, 0}, .top = {0, 1, 0}};
  const LinkVectors camera{.position = {1, 2, 3}, .front = {0, 0, 1}, .top = {0, 1, 0}};
  writer->update(avatar, camera);

  const auto block = read_block();
  EXPECT_EQ(block.version, 2u);
  EXPECT_EQ(block.tick, 1u);
  EXPECT_EQ(block.avatar_position, avatar.position);
  EXPECT_EQ(block.avatar_front, avatar.front);
  EXPECT_EQ(block.avatar_top, avatar.top);
  EXPECT_EQ(block.camera_position, camera.position);
  EXPECT_EQ(block.camera_front, camera.front);
  EXPECT_EQ(block.camera_top, camera.top);
  EXPECT_EQ(text_of(block.name), wide(app_name));
  EXPECT_EQ(text_of(block.description), wide(description));
  EXPECT_EQ(text_of(block.identity), wide(R"({"name":"Zo\u00eb","cell":"A"})"));
  EXPECT_EQ(block.context_len, 13u);
  EXPECT_TRUE(std::equal(std::begin(context), std::end(context), block.context.begin()));
  // Comparing all the bytes also covers what the checks above leave out, such as the units behind
  // the end of each text.
  EXPECT_EQ(std::memcmp(&block, &writer->local_block(), sizeof block), 0);

  writer->update(avatar, camera);
  EXPECT_EQ(read_block().tick, 2u);
}

TEST_F(MumbleLinkWriterTest, TextReachesMumbleAsLittleEndianWcharUnits) {
  create_block();
  auto writer = open_writer();
  writer->set_identity("Zo\xC3\xAB \xF0\x9F\x98\x80");  // "Zoë 😀"
  writer->update({}, {});

  // Mumble reads wchar_t: UTF-16 on Windows, where U+1F600 is a surrogate pair, UTF-32 on Linux.
  const std::vector<std::uint32_t> expected = sizeof(wchar_t) == 2
      ? std::vector<std::uint32_t>{0x5A, 0x6F, 0xEB, 0x20, 0xD83D, 0xDE00, 0}
      : std::vector<std::uint32_t>{0x5A, 0x6F, 0xEB, 0x20, 0x1F600, 0};
  // Read byte by byte rather than as wchar_t, so that the byte order is checked as well as the
  // values.
  const std::byte* field = mumble_block->data() + offsetof(PlatformLinkedMem, identity);
  std::vector<std::uint32_t> units;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::uint32_t unit = 0;
    for (std::size_t b = 0; b < sizeof(wchar_t); ++b) {
      // The lowest byte comes first. With two-byte units 3D D8 gives 0x3D | 0xD8 << 8 = 0xD83D;
      // with four-byte units 00 F6 01 00 gives 0xF600 | 0x01 << 16 = 0x1F600.
      unit |= std::to_integer<std::uint32_t>(field[i * sizeof(wchar_t) + b]) << (8 * b);
    }
    units.push_back(unit);
  }
  EXPECT_EQ(units, expected);
}

TEST_F(MumbleLinkWriterTest, WithoutABlockUpdatesStayLocalAndAttachOnEveryHundredthTick) {
  auto writer = open_writer();
  ASSERT_EQ(writer->attachment(), Attachment::detached_closed);
  update_until(*writer, 50);
  create_block();  // Mumble starts
  update_until(*writer, 99);
  EXPECT_EQ(writer->attachment(), Attachment::detached_closed);
  EXPECT_TRUE(block_is_zero());

  // The update that reaches 100 attaches and publishes in one go, so the block shows tick 100 and
  // not 101.
  update_until(*writer, 100);
  EXPECT_EQ(writer->attachment(), Attachment::attached_active);
  EXPECT_EQ(read_block().tick, 100u);
  EXPECT_EQ(read_block().version, 2u);

  // The watchdog's deactivation: zeroed and detached until the next multiple of 100.
  update_until(*writer, 150);
  // The local tick stays at 150, which puts the next look at 200, 50 updates away, rather than a
  // full hundred after the deactivation.
  writer->deactivate();
  EXPECT_EQ(writer->attachment(), Attachment::detached_closed);
  EXPECT_TRUE(block_is_zero());
  update_until(*writer, 199);
  EXPECT_TRUE(block_is_zero()) << "published while detached";
  update_until(*writer, 200);
  EXPECT_EQ(writer->attachment(), Attachment::attached_active);
  EXPECT_EQ(read_block().tick, 200u);
}

TEST_F(MumbleLinkWriterTest, WaitsWhileAnotherWriterTicksAndTakesOverWhenItStalls) {
  act_as_other_writer(7);
  auto writer = open_writer();
  ASSERT_EQ(writer->attachment(), Attachment::attached_waiting);

  update_until(*writer, 99);
  // The writer saw tick 7 when it opened. Finding 8 at its next look tells it that the block is in
  // use, so it goes on waiting.
  set_tick(8);  // the other program is alive
  update_until(*writer, 100);
  EXPECT_EQ(writer->attachment(), Attachment::attached_waiting);
  update_until(*writer, 199);
  EXPECT_EQ(read_block().tick, 8u);
  EXPECT_EQ(text_of(read_block().name), wide("Other")) << "overwrote another writer's block";

  // No tick since the last look: the other program stopped.
  update_until(*writer, 200);
  EXPECT_EQ(writer->attachment(), Attachment::attached_active);
  EXPECT_EQ(read_block().tick, 200u);
  EXPECT_EQ(text_of(read_block().name), wide(app_name));
}

TEST_F(MumbleLinkWriterTest, WaitingWriterTakesOverABlockWhoseVersionWentToZero) {
  act_as_other_writer(7);
  auto writer = open_writer();
  // Stopping at 99 leaves the changes below to be found by the very next update.
  update_until(*writer, 99);
  set_version(0);
  set_tick(9);  // even a moving tick doesn't matter once the version is 0
  update_until(*writer, 100);
  EXPECT_EQ(writer->attachment(), Attachment::attached_active);
  EXPECT_EQ(read_block().version, 2u);
}

TEST_F(MumbleLinkWriterTest, DeactivateZeroesOnlyABlockItOwns) {
  act_as_other_writer(7);
  auto waiting = open_writer();
  // This writer is attached but only waiting, so it must let go of the block without zeroing it.
  waiting->deactivate();
  EXPECT_EQ(waiting->attachment(), Attachment::detached_closed);
  EXPECT_EQ(read_block().version, 2u);
  EXPECT_EQ(text_of(read_block().name), wide("Other"));

  // The other program's name and tick are still in the block, but version 0 is enough for a new
  // writer to take it.
  set_version(0);
  auto active = open_writer();
  active->update({}, {});
  ASSERT_FALSE(block_is_zero());
  active->deactivate();
  EXPECT_TRUE(block_is_zero());
  EXPECT_EQ(active->local_block().tick, 1u) << "the tick keeps counting across a deactivation";
}

TEST_F(MumbleLinkWriterTest, DestroyingAnActiveWriterLeavesTheBlockZeroed) {
  create_block();
  {
    auto writer = open_writer();
    writer->update({}, {});
    ASSERT_EQ(read_block().version, 2u);
  }
  EXPECT_TRUE(block_is_zero());
}

TEST_F(MumbleLinkWriterTest, SettersCutAndClearTheirFields) {
  // No block exists here: the setters change the local copy at once, without an update or an
  // attachment.
  auto writer = open_writer();
  // 300 bytes are more than the field holds. The context needs no terminator and keeps 256 of
  // them, while the identity below keeps 255 letters and a zero.
  const std::vector<std::uint8_t> long_context(300, 'c');
  writer->set_context(long_context);
  EXPECT_EQ(writer->local_block().context_len, 256u);
  const std::uint8_t short_context[] = {'x', 0, 'y'};
  writer->set_context(short_context);
  EXPECT_EQ(writer->local_block().context_len, 3u);
  // The 'c' bytes of the longer context must be gone from index 3 on, not just hidden by the
  // smaller length.
  EXPECT_TRUE(std::all_of(writer->local_block().context.begin() + 3, writer->local_block().context.end(),
                          [](std::uint8_t b) { return b == 0; }));

  writer->set_identity(std::string(300, 'n'));
  EXPECT_EQ(text_of(writer->local_block().identity), wide(std::string(255, 'n')));
  writer->set_identity("b");
  EXPECT_EQ(text_of(writer->local_block().identity), wide("b"));
  EXPECT_TRUE(std::all_of(writer->local_block().identity.begin() + 1, writer->local_block().identity.end(),
                          [](LinkCodeUnit u) { return u == 0; }));
}

}  // namespace
}  // namespace vorna::shared_blocks
