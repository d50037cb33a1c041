// The settings files on POSIX: written for the player's eyes only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "persist/player_volumes.h"
#include "persist/voice_prefs.h"
#include "prefs_store_fixture.h"

namespace vorna::persist {
namespace {

using namespace testing;

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class SettingsFiles : public PrefsStore {
 protected:
  void SetUp() override {
    PrefsStore::SetUp();
    saved_umask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(saved_umask_);
    PrefsStore::TearDown();
  }

 private:
  mode_t saved_umask_ = 0;
};

TEST_F(SettingsFiles, SavedFilesAreThePlayersAloneWhateverTheUmask) {
  // A file others could read before is replaced by one they can't.
  write_file(players_file(), "{}");
  fs::permissions(players_file(), fs::perms(0644));
  ASSERT_EQ(save_player_volumes({.by_name = {{"Bob", {0.0f, true}}}}), std::nullopt);
  ASSERT_EQ(save_prefs({.hard_mute = true}), std::nullopt);
  EXPECT_EQ(mode_of(players_file()), 0600u);
  EXPECT_EQ(mode_of(home_file()), 0600u);
}

}  // namespace
}  // namespace vorna::persist
