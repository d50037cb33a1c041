/*
 * Checks the 88-byte block that TalkingShm publishes, reading it back as a separate reader would.
 * Each test takes its own ScopedBlockName, creates the block under it, and compares what
 * read_overlay copies out through a second mapping. Slot lists come in two shapes: to_slots builds
 * the array that write takes, slots_of the 16-entry vector that formids returns. The tests cover a
 * fresh block, a run of writes over one another, a block that already holds other bytes, and the
 * content left after the writer is destroyed.
 */
#include "shared_blocks/talking_shm.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "scoped_block_name.h"

namespace vorna::shared_blocks {
namespace {

using testing::ScopedBlockName;

// The overlay's view of the block, decoded byte by byte rather than through TalkingBlock, so a
// layout mistake in the struct can't hide itself.
struct OverlayView {
  // Offsets: magic 0, version 4, count 8, sixteen 4-byte slots from 12 to 75, reserved 76, time 80
  // to 87.
  std::array<std::uint8_t, 88> bytes{};

  std::uint32_t u32(std::size_t offset) const {
    std::uint32_t value = 0;
    // Lowest byte first: EF BE AD DE reads as 0xDEADBEEF. Widening before the shift keeps the top
    // byte out of a signed int.
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{bytes[offset + i]} << (8 * i);
    return value;
  }
  std::uint64_t u64(std::size_t offset) const {
    std::uint64_t value = 0;
    // The byte must be 64 bits wide before shifting, since the last shift is by 56.
    for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{bytes[offset + i]} << (8 * i);
    return value;
  }
  std::uint32_t magic() const { return u32(0); }
  std::uint32_t version() const { return u32(4); }
  std::uint32_t count() const { return u32(8); }
  std::vector<std::uint32_t> formids() const {
    std::vector<std::uint32_t> ids;
    // The last slot, i = 15, sits at 12 + 60 = 72 and ends where the reserved word begins.
    for (std::size_t i = 0; i < 16; ++i) ids.push_back(u32(12 + 4 * i));
    return ids;
  }
  std::uint32_t reserved() const { return u32(76); }
  std::uint64_t updated_ms() const { return u64(80); }
};

// Reads the block through a second, independent mapping of the same name, as the overlay does.
OverlayView read_overlay(const std::string& name) {
  auto view = SharedMemory::open_existing(name, 88).view;
  // Throwing ends the calling test at once, before the copy could read through an empty view.
  if (!view) throw std::runtime_error("overlay block " + name + " not found");
  OverlayView overlay;
  std::memcpy(overlay.bytes.data(), view->data(), 88);
  return overlay;
}

std::vector<std::uint32_t> slots_of(std::initializer_list<std::uint32_t> ids) {
  std::vector<std::uint32_t> slots(ids);
  slots.resize(16, 0);
  return slots;
}

// Unnamed slots stay 0. The copy does not check length, so ids must fit in Slots.
TalkingShm::Slots to_slots(std::initializer_list<std::uint32_t> ids) {
  TalkingShm::Slots slots{};
  std::copy(ids.begin(), ids.end(), slots.begin());
  return slots;
}

TEST(TalkingShm, FreshBlockHoldsAnEmptyList) {
  ScopedBlockName name(overlay_object_name());
  auto shm = TalkingShm::create(name);
  auto overlay = read_overlay(name);
  // Compared as raw bytes, so the byte order in memory is pinned without relying on u32.
  EXPECT_EQ(std::vector<std::uint8_t>(overlay.bytes.begin(), overlay.bytes.begin() + 4),
            (std::vector<std::uint8_t>{0xEF, 0xBE, 0xAD, 0xDE}));
  EXPECT_EQ(overlay.version(), 1u);
  EXPECT_EQ(overlay.count(), 0u);
  EXPECT_EQ(overlay.formids(), slots_of({}));
  EXPECT_EQ(overlay.reserved(), 0u);
  EXPECT_EQ(overlay.updated_ms(), 0u);
}

struct WriteCase {
  const char* what;
  std::uint32_t count;
  TalkingShm::Slots slots;
  std::uint64_t updated_ms;
  std::uint32_t expected_count;
  std::vector<std::uint32_t> expected_formids;
};

TEST(TalkingShm, WritesReachTheOverlayByteForByte) {
  // Order matters, because the rows write to one block in turn: three talkers come before one, so
  // slots 1 and 2 hold 2 and 3 that the shorter write must clear. The time (1ull << 40) + 5 needs
  // more than 32 bits, so a truncated store would show up as 5.
  const std::vector<WriteCase> cases = {
      {"two talkers", 2, to_slots({7, 9}), 1234, 2, slots_of({7, 9})},
      {"three talkers", 3, to_slots({1, 2, 3}), 1300, 3, slots_of({1, 2, 3})},
      {"then one: the old entries read 0", 1, to_slots({4}), 1400, 1, slots_of({4})},
      {"slots past count are cleared", 1, to_slots({5, 6, 7}), 1500, 1, slots_of({5})},
      {"a full list", 16, to_slots({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), 1600, 16,
       slots_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
      {"count above 16 is taken as 16", 20, to_slots({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}), 1700,
       16, slots_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})},
      {"large identifiers and a 64-bit time", 2, to_slots({0xFFFFFFFFu, 0x00FF0014u}), (1ull << 40) + 5, 2,
       slots_of({0xFFFFFFFFu, 0x00FF0014u})},
      {"empty list", 0, to_slots({}), (1ull << 40) + 6, 0, slots_of({})},
  };

  ScopedBlockName name(overlay_object_name());
  auto shm = TalkingShm::create(name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shm->write(c.count, c.slots, c.updated_ms);
    auto overlay = read_overlay(name);
    EXPECT_EQ(overlay.magic(), 0xDEADBEEFu);
    EXPECT_EQ(overlay.version(), 1u);
    EXPECT_EQ(overlay.count(), c.expected_count);
    EXPECT_EQ(overlay.formids(), c.expected_formids);
    EXPECT_EQ(overlay.reserved(), 0u);
    EXPECT_EQ(overlay.updated_ms(), c.updated_ms);

    const auto local = shm->local_copy();
    // Covers all 88 bytes, so the local copy must match the shared layout as well as its values.
    EXPECT_EQ(std::memcmp(&local, overlay.bytes.data(), 88), 0) << "local copy and shared block differ";
  }
}

TEST(TalkingShm, TakesOverABlockAnotherProcessCreated) {
  ScopedBlockName name(overlay_object_name());
  auto other = SharedMemory::create_or_open(name, 88);
  // Leftover content: without a reset in create, count would read 0xAAAAAAAA instead of 0.
  std::memset(other.data(), 0xAA, 88);

  auto shm = TalkingShm::create(name);
  auto overlay = read_overlay(name);
  EXPECT_EQ(overlay.magic(), 0xDEADBEEFu);
  EXPECT_EQ(overlay.count(), 0u);
  EXPECT_EQ(overlay.formids(), slots_of({}));
  EXPECT_EQ(overlay.reserved(), 0u);
  EXPECT_EQ(overlay.updated_ms(), 0u);

  // The other process's view is the same memory.
  shm->write(1, to_slots({42}), 99);
  std::uint32_t first_id = 0;
  // Byte 12 is the first slot, just after magic, version and count.
  std::memcpy(&first_id, other.data() + 12, 4);
  EXPECT_EQ(first_id, 42u);
}

TEST(TalkingShm, ReleaseKeepsTheLastList) {
  ScopedBlockName name(overlay_object_name());
  auto overlay_holder = SharedMemory::create_or_open(name, 88);  // the overlay keeps it open
  {
    // The inner scope destroys the writer before the block is read, so anything its destructor did
    // to the list would be seen.
    auto shm = TalkingShm::create(name);
    shm->write(2, to_slots({7, 9}), 500);
  }
  auto overlay = read_overlay(name);
  EXPECT_EQ(overlay.count(), 2u);
  EXPECT_EQ(overlay.formids(), slots_of({7, 9}));
  EXPECT_EQ(overlay.updated_ms(), 500u);
}

}  // namespace
}  // namespace vorna::shared_blocks
