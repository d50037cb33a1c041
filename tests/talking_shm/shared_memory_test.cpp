/*
 * Pins down how SharedMemory views of one named block behave: what they share, which sizes they
 * accept, and who owns a mapping after a move. The tests open the same name several times in one
 * process, with create_or_open or open_existing, and use one view to observe what another did.
 * Views stay in scope while later ones are opened, so the block remains in use throughout.
 */
#include "talking_shm/shared_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "scoped_block_name.h"

namespace vorna::talking_shm {
namespace {

using testing::ScopedBlockName;

TEST(SharedMemory, TwoViewsOfOneNameShareTheirBytes) {
  ScopedBlockName name(overlay_object_name());
  auto created = SharedMemory::create_or_open(name, 64);
  ASSERT_NE(created.data(), nullptr);
  ASSERT_EQ(created.size(), 64u);
  EXPECT_TRUE(std::all_of(created.data(), created.data() + 64, [](std::byte b) { return b == std::byte{0}; }));

  auto opened = SharedMemory::open_existing(name, 64);
  ASSERT_TRUE(opened.has_value());
  // One write through each view shows that bytes travel both ways.
  created.data()[3] = std::byte{0x5A};
  opened->data()[60] = std::byte{0xA5};
  EXPECT_EQ(opened->data()[3], std::byte{0x5A});
  EXPECT_EQ(created.data()[60], std::byte{0xA5});

  // Reopening with create_or_open keeps the content: only the first creator starts from zero.
  auto reopened = SharedMemory::create_or_open(name, 64);
  EXPECT_EQ(reopened.data()[3], std::byte{0x5A});
}

TEST(SharedMemory, OpenExistingNeverCreates) {
  ScopedBlockName name(mumble_link_object_name());
  EXPECT_FALSE(SharedMemory::open_existing(name, 16).has_value());
  EXPECT_FALSE(SharedMemory::open_existing(name, 16).has_value()) << "the first attempt must not have created it";
}

TEST(SharedMemory, OpenExistingRefusesABlockSmallerThanAsked) {
  ScopedBlockName name(mumble_link_object_name());
  auto small = SharedMemory::create_or_open(name, 88);
  // The limit is exact: 89 is refused and 88 accepted, though both would fit in one memory page.
  EXPECT_FALSE(SharedMemory::open_existing(name, 89).has_value());
  EXPECT_TRUE(SharedMemory::open_existing(name, 88).has_value());
}

TEST(SharedMemory, CreateOrOpenGrowsButNeverShrinks) {
  ScopedBlockName name(overlay_object_name());
  auto big = SharedMemory::create_or_open(name, 200);
  // Byte 150 lies beyond the 88 bytes asked for next, so cutting the block to that size would lose
  // it.
  big.data()[150] = std::byte{7};
  auto small = SharedMemory::create_or_open(name, 88);
  auto again = SharedMemory::open_existing(name, 200);
  ASSERT_TRUE(again.has_value()) << "a second creator with a smaller size shrank the block";
  EXPECT_EQ(again->data()[150], std::byte{7});

  ScopedBlockName grown_name(overlay_object_name());
  auto first = SharedMemory::create_or_open(grown_name, 16);
  auto larger = SharedMemory::create_or_open(grown_name, 4096);
  larger.data()[4095] = std::byte{1};  // would fault if the block had not grown
  // open_existing refuses a block smaller than asked, so success here shows that the block itself
  // grew from 16 bytes.
  EXPECT_TRUE(SharedMemory::open_existing(grown_name, 4096).has_value());
}

TEST(SharedMemory, MovingHandsOverTheView) {
  ScopedBlockName name(overlay_object_name());
  auto first = SharedMemory::create_or_open(name, 32);
  // Kept from before the move, to show that the same mapping is handed over rather than a new one
  // made.
  std::byte* view = first.data();
  SharedMemory second = std::move(first);
  EXPECT_EQ(second.data(), view);
  EXPECT_EQ(first.data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from state is the point
  EXPECT_EQ(first.size(), 0u);

  // Has its own mapping of the same block, so the assignment must drop one view and adopt another;
  // mixing them up would leave data() pointing at unmapped memory.
  auto other = SharedMemory::create_or_open(name, 32);
  other = std::move(second);
  EXPECT_EQ(other.data(), view);
  other.data()[0] = std::byte{1};  // still mapped after the assignment released other's old view
}

#ifndef _WIN32
TEST(SharedMemory, CreateFailureCarriesTheSystemText) {
  // A POSIX shared-memory name may not contain a second slash.
  try {
    // No ScopedBlockName is needed, as the call is expected to fail before any block exists.
    SharedMemory::create_or_open("/vorna/not-a-valid-name", 88);
    FAIL() << "expected a SharedMemoryError";
  } catch (const SharedMemoryError& error) {
    EXPECT_EQ(error.step(), SharedMemoryError::Step::create);
    // The expected text is built from EINVAL through the system category, so it does not depend on
    // the platform's wording.
    EXPECT_EQ(error.system_text(), std::system_category().message(EINVAL));
    EXPECT_NE(std::string(error.what()).find("/vorna/not-a-valid-name"), std::string::npos) << error.what();
  }
}
#endif

}  // namespace
}  // namespace vorna::talking_shm
