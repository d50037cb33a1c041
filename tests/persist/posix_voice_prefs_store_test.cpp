// The store on POSIX: strerror's texts, a reader of the old file undisturbed by the rename, a
// write cut short by the file size limit, and what only POSIX can put where voice.json
// should be (a FIFO, links to devices).
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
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

TEST_F(PrefsStore, NeitherAFifoNorADeviceIsRead) {
  // A FIFO would hold the start-up for ever waiting for a writer; /dev/zero and /dev/urandom
  // never end. A link to a regular file is read, as players who keep their settings elsewhere
  // expect.
  const fs::path elsewhere = root_ / "dotfiles" / "voice.json";
  write_file(elsewhere, R"({"hard_mute": true})");
  struct Case {
    const char* what;
    std::function<int()> prepare;
    fs::file_type left_as;
    VoicePrefs loaded;
    std::string ignored_because;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { return ::mkfifo(home_file().c_str(), 0600); }, fs::file_type::fifo, {},
       "a FIFO, not a regular file"},
      {"a link to /dev/zero", [&] { return ::symlink("/dev/zero", home_file().c_str()); }, fs::file_type::symlink, {},
       "a character device, not a regular file"},
      {"a link to /dev/urandom", [&] { return ::symlink("/dev/urandom", home_file().c_str()); },
       fs::file_type::symlink, {}, "a character device, not a regular file"},
      {"a link to a regular file", [&] { return ::symlink(elsewhere.c_str(), home_file().c_str()); },
       fs::file_type::symlink, {.hard_mute = true}, ""},
  };
  fs::create_directories(home_file().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(home_file());
    ASSERT_EQ(c.prepare(), 0);
    const auto loaded = load_prefs_telling_why();
    EXPECT_EQ(loaded.prefs, c.loaded);
    EXPECT_EQ(loaded.ignored_because, c.ignored_because);
    EXPECT_EQ(fs::symlink_status(home_file()).type(), c.left_as);
  }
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
