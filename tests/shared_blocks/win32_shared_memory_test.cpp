// What the Windows layer does beyond the shared contract: the session-local and Mumble's own
// names, blocks that can't grow, and FormatMessage's text in the errors.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>
#include <string>

#include "scoped_block_name.h"
#include "shared_blocks/shared_memory.h"
#include "shared_blocks/talking_shm.h"

namespace vorna::shared_blocks {
namespace {

using testing::ScopedBlockName;

TEST(Win32SharedMemory, ObjectNamesAreTheSessionsOwnAndMumbles) {
  EXPECT_EQ(overlay_object_name(), "Local\\VornaVoiceOverlay");
  EXPECT_EQ(mumble_link_object_name(), "MumbleLink");
}

TEST(Win32SharedMemory, CreateOrOpenRefusesToMapPastTheEndOfASmallerBlock) {
  ScopedBlockName name(overlay_object_name());
  auto first = SharedMemory::create_or_open(name, 88);
  try {
    SharedMemory::create_or_open(name, 8192);
    FAIL() << "mapped two pages of a one-page block";
  } catch (const SharedMemoryError& error) {
    EXPECT_EQ(error.step(), SharedMemoryError::Step::map);
    EXPECT_FALSE(error.system_text().empty());
  }
  first.data()[87] = std::byte{1};  // the first view is untouched by the failed attempt
}

// The name of an object of another kind can't become a block.
class NameTaken {
 public:
  explicit NameTaken(const std::string& name) : event_(::CreateEventA(nullptr, TRUE, FALSE, name.c_str())) {
    if (event_ == nullptr) throw std::runtime_error("CreateEvent " + name);
  }
  NameTaken(const NameTaken&) = delete;
  NameTaken& operator=(const NameTaken&) = delete;
  ~NameTaken() { ::CloseHandle(event_); }

 private:
  HANDLE event_;
};

SharedMemoryError create_error(const std::string& name) {
  try {
    SharedMemory::create_or_open(name, 88);
  } catch (const SharedMemoryError& error) {
    return error;
  }
  throw std::logic_error("created " + name);
}

TEST(Win32SharedMemory, CreateFailureCarriesTheSystemText) {
  // ERROR_INVALID_HANDLE for a name an event holds, ERROR_PATH_NOT_FOUND for a namespace that
  // doesn't exist: each failure must carry the text of its own error code.
  ScopedBlockName taken(overlay_object_name());
  NameTaken event(taken);
  const auto name_taken = create_error(taken);
  const auto no_namespace = create_error("NoSuchNamespace\\VornaVoiceOverlay");

  for (const auto& error : {name_taken, no_namespace}) {
    SCOPED_TRACE(error.what());
    EXPECT_EQ(error.step(), SharedMemoryError::Step::create);
    EXPECT_FALSE(error.system_text().empty());
    EXPECT_EQ(error.system_text().find_first_of("\r\n"), std::string::npos) << "FormatMessage's line break kept";
  }
  EXPECT_NE(name_taken.system_text(), no_namespace.system_text());
  EXPECT_EQ(std::string(name_taken.what()), "CreateFileMapping " + taken.str() + ": " + name_taken.system_text());

  try {
    TalkingShm::create(taken);
    FAIL() << "expected an error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "CreateFileMapping: " + name_taken.system_text());
  }
}

}  // namespace
}  // namespace vorna::shared_blocks
