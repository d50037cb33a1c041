// The player's position has one owner: a post sets position, cell, Mumble Link and its time
// together, and the watchdog's zeroing of Mumble Link never undoes a post it did not see.

#include "state/player_position.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "shared_blocks/link_layout.h"
#include "shared_blocks/mumble_link_writer.h"
#include "shared_blocks/shared_memory.h"
#include "shared_blocks/scoped_block_name.h"

namespace vorna::state {
namespace {

using shared_blocks::PlatformLinkedMem;

class PlayerPositionTest : public ::testing::Test {
 protected:
  shared_blocks::testing::ScopedBlockName name{shared_blocks::mumble_link_object_name()};
  // Plays the Mumble client: the block exists, version 0, before the bridge opens it.
  shared_blocks::SharedMemory mumble_block = shared_blocks::SharedMemory::create_or_open(name, sizeof(PlatformLinkedMem));
  std::unique_ptr<PlayerPosition> position;

  void SetUp() override {
    auto writer = std::make_unique<shared_blocks::MumbleLinkWriter>(name);
    writer->open("app", "description");
    position = std::make_unique<PlayerPosition>(std::move(writer));
  }

  PlatformLinkedMem block() const {
    PlatformLinkedMem read;
    std::memcpy(&read, mumble_block.data(), sizeof read);
    return read;
  }
};

TEST_F(PlayerPositionTest, APostSetsEverythingTogether) {
  std::optional<ListenerPos> listener;
  std::uint64_t key = 0;
  ASSERT_TRUE(position->try_read(listener, key));
  EXPECT_FALSE(listener);
  EXPECT_EQ(key, cell_key("unknown"));
  EXPECT_FALSE(position->posted_at());

  const Clock::time_point at = Clock::now();
  position->post({.pos = {100, 200, 300, 0.5f}, .cell = "Whiterun", .player_name = "Ann"}, at);

  ASSERT_TRUE(position->try_read(listener, key));
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->x, 100);
  EXPECT_EQ(listener->yaw, 0.5f);
  EXPECT_EQ(key, cell_key("Whiterun"));
  EXPECT_EQ(position->cell().text(), "Whiterun");
  EXPECT_EQ(position->posted_at(), at);
  const PlatformLinkedMem link = block();
  EXPECT_EQ(link.version, 2u);
  EXPECT_GT(link.context_len, 0u);
  EXPECT_NE(link.avatar_position[0], 0.0f);
}

TEST_F(PlayerPositionTest, TheLinkIsZeroedOnlyWhenTheLastPostIsStaleUnderTheLock) {
  const Clock::time_point at = Clock::now();
  position->post({.pos = {1, 2, 3, 0}, .cell = "c"}, at);

  std::optional<Clock::time_point> seen;
  const auto fresh = [&](std::optional<Clock::time_point> posted_at) {
    seen = posted_at;
    return false;
  };
  EXPECT_FALSE(position->deactivate_link_if(fresh));
  EXPECT_EQ(seen, at) << "asked with the time of the last post";
  EXPECT_EQ(block().version, 2u);

  EXPECT_TRUE(position->deactivate_link_if([](auto) { return true; }));
  const PlatformLinkedMem zero{};
  EXPECT_EQ(std::memcmp(mumble_block.data(), &zero, sizeof zero), 0);
  // The position itself stays: the mix and the voice packets still use it.
  EXPECT_TRUE(position->listener());
}

}  // namespace
}  // namespace vorna::state
