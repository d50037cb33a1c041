// What the POSIX layer does beyond the shared contract: per-user names, sizes to the byte,
// growing a smaller block, and strerror's text in the errors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "scoped_block_name.h"
#include "shared_blocks/shared_memory.h"
#include "shared_blocks/talking_shm.h"

namespace vorna::shared_blocks {
namespace {

using testing::ScopedBlockName;

TEST(PosixSharedMemory, ObjectNamesArePerUser) {
  const auto uid = std::to_string(::getuid());
  EXPECT_EQ(overlay_object_name(), "/VornaVoiceOverlay." + uid);
  EXPECT_EQ(mumble_link_object_name(), "/MumbleLink." + uid);
}

TEST(PosixSharedMemory, SizesCountToTheByte) {
  ScopedBlockName name(overlay_object_name());
  auto shm = TalkingShm::create(name);
  EXPECT_TRUE(SharedMemory::open_existing(name, 88).view.has_value());
  EXPECT_FALSE(SharedMemory::open_existing(name, 89).view.has_value()) << "the overlay block must be exactly 88 bytes";
}

TEST(PosixSharedMemory, CreateOrOpenGrowsASmallerBlock) {
  ScopedBlockName name(overlay_object_name());
  auto first = SharedMemory::create_or_open(name, 16);
  auto larger = SharedMemory::create_or_open(name, 4096);
  larger.data()[4095] = std::byte{1};  // would fault if the block had not grown
  EXPECT_TRUE(SharedMemory::open_existing(name, 4096).view.has_value());
}

TEST(PosixSharedMemory, CreateFailureCarriesTheSystemText) {
  // A POSIX shared-memory name may not contain a second slash.
  try {
    SharedMemory::create_or_open("/vorna/not-a-valid-name", 88);
    FAIL() << "expected a SharedMemoryError";
  } catch (const SharedMemoryError& error) {
    EXPECT_EQ(error.step(), SharedMemoryError::Step::create);
    EXPECT_EQ(error.system_text(), std::system_category().message(EINVAL));
    EXPECT_NE(std::string(error.what()).find("/vorna/not-a-valid-name"), std::string::npos) << error.what();
  }
  try {
    TalkingShm::create("/vorna/not-a-valid-name");
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "CreateFileMapping: " + std::system_category().message(EINVAL));
  }
}

}  // namespace
}  // namespace vorna::shared_blocks
