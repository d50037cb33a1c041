/*
 * Checks the contract of SharedMemory by mapping one name several times in the same process,
 * writing through one view and reading through another. create_or_open makes a block or reuses the
 * one that is there, while open_existing only attaches and gives no view when the name is missing
 * or its block is too small. Names are random and belong to one test; they are declared before the
 * views, so a name is removed only after its views are gone.
 */
#include "shared_blocks/shared_memory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "scoped_block_name.h"
#include "shared_blocks/link_layout.h"

namespace vorna::shared_blocks {
namespace {

using testing::ScopedBlockName;

TEST(SharedMemory, TwoViewsOfOneNameShareTheirBytes) {
  ScopedBlockName name(overlay_object_name());
  auto created = SharedMemory::create_or_open(name, 64);
  ASSERT_NE(created.data(), nullptr);
  ASSERT_EQ(created.size(), 64u);
  EXPECT_TRUE(std::all_of(created.data(), created.data() + 64, [](std::byte b) { return b == std::byte{0}; }));

  auto opened = SharedMemory::open_existing(name, 64).view;
  ASSERT_TRUE(opened.has_value());
  // Each view writes once, at a different offset, so sharing is shown in both directions.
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
  EXPECT_FALSE(SharedMemory::open_existing(name, 16).view.has_value());
  EXPECT_FALSE(SharedMemory::open_existing(name, 16).view.has_value()) << "the first attempt must not have created it";
}

TEST(SharedMemory, OpenExistingRefusesABlockSmallerThanAsked) {
  // Mumble Link's Windows layout against a block of the overlay's size: one page against two.
  constexpr std::size_t link_size = sizeof(LinkedMem<char16_t>);
  ScopedBlockName name(mumble_link_object_name());
  // Where block sizes are rounded up to whole pages, 88 and 89 bytes can't be told apart, so the
  // two sizes compared here differ by a page.
  auto small = SharedMemory::create_or_open(name, 88);
  EXPECT_FALSE(SharedMemory::open_existing(name, link_size).view.has_value());
  EXPECT_TRUE(SharedMemory::open_existing(name, 88).view.has_value());

  ScopedBlockName link_name(mumble_link_object_name());
  auto link = SharedMemory::create_or_open(link_name, link_size);
  auto attached = SharedMemory::open_existing(link_name, link_size).view;
  ASSERT_TRUE(attached.has_value());
  // Touching the last byte shows that the view covers the full size asked for.
  attached->data()[link_size - 1] = std::byte{9};
  EXPECT_EQ(link.data()[link_size - 1], std::byte{9});
}

TEST(SharedMemory, CreateOrOpenNeverShrinks) {
  ScopedBlockName name(overlay_object_name());
  auto big = SharedMemory::create_or_open(name, 8192);
  // Lies far beyond the 88 bytes asked for next, so it would be lost if the block were cut to that
  // size.
  big.data()[8000] = std::byte{7};
  auto small = SharedMemory::create_or_open(name, 88);
  auto again = SharedMemory::open_existing(name, 8192).view;
  ASSERT_TRUE(again.has_value()) << "a second creator with a smaller size shrank the block";
  EXPECT_EQ(again->data()[8000], std::byte{7});
}

TEST(SharedMemory, MovingHandsOverTheView) {
  ScopedBlockName name(overlay_object_name());
  auto first = SharedMemory::create_or_open(name, 32);
  // Kept to show that a move passes on the same address instead of mapping the block again.
  std::byte* view = first.data();
  SharedMemory second = std::move(first);
  EXPECT_EQ(second.data(), view);
  EXPECT_EQ(first.data(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from state is the point
  EXPECT_EQ(first.size(), 0u);

  // Has a mapping of its own before the assignment, which must release that one and keep the one
  // taken over.
  auto other = SharedMemory::create_or_open(name, 32);
  other = std::move(second);
  EXPECT_EQ(other.data(), view);
  other.data()[0] = std::byte{1};  // still mapped after the assignment released other's old view
}

}  // namespace
}  // namespace vorna::shared_blocks
