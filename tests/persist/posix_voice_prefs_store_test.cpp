// The store on POSIX: strerror's texts, a reader of the old file undisturbed by the rename, and
// a write cut short by the file size limit.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "persist/voice_prefs.h"
#include "prefs_store_fixture.h"

namespace vorna::persist {
namespace {

using namespace testing;

TEST_F(PrefsStore, SaveReplacesTheFileInsteadOfRewritingIt) {
  write_file(home_file(), "old contents");
  std::ifstream old_reader(home_file(), std::ios::binary);
  ASSERT_EQ(save_prefs({.input = "New"}), std::nullopt);
  // A reader that opened the old file still sees all of it: the new text is a new file.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_reader), {}), "old contents");
  EXPECT_EQ(load_prefs(), VoicePrefs{.input = "New"});
}

TEST_F(PrefsStore, FailedWriteIsLoggedAndReturned) {
  // The parent of the settings folder is a regular file: nothing can be created below it.
  write_file(root_ / "home" / ".config", "not a folder");
  const auto error = save_prefs({.gain_input = 1.0f});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "[persist] no se pudo guardar voice.json: Not a directory (os error 20)");
  EXPECT_EQ(log_.str(), "warning vorna_mumble_bridge::persist: " + *error + "\n");
}

TEST_F(PrefsStore, FailedWriteLeavesTheOldFileWhole) {
  const VoicePrefs old{"Old Mic", "Old Speakers", 1.0f, 1.0f, false, false};
  ASSERT_EQ(save_prefs(old), std::nullopt);
  const std::string old_text = read_file(home_file());

  // Let the process write only a few bytes per file, so the new text can't be written.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto error = save_prefs({.input = "A much longer device name than sixteen bytes"});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, SIG_DFL);

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "[persist] no se pudo guardar voice.json: File too large (os error 27)");
  EXPECT_EQ(read_file(home_file()), old_text);
  EXPECT_EQ(load_prefs(), old);
  EXPECT_EQ(names_in(home_file().parent_path()), std::vector<fs::path>{"voice.json"});
}

}  // namespace
}  // namespace vorna::persist
