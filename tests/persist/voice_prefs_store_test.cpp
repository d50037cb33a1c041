#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "logging/log.h"
#include "persist/voice_prefs.h"

namespace vorna::persist {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// Each test gets its own APPDATA/HOME under a fresh temporary folder and sees the
// persist log target's records.
class PrefsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vorna-persist-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    save_env("APPDATA", saved_appdata_);
    save_env("HOME", saved_home_);
    ::unsetenv("APPDATA");
    ::setenv("HOME", (root_ / "home").c_str(), 1);

    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_pattern("%l %n: %v");
    logging::get(logging::Target::persist).sinks().push_back(sink_);
  }

  void TearDown() override {
    auto& sinks = logging::get(logging::Target::persist).sinks();
    std::erase(sinks, sink_);
    restore_env("APPDATA", saved_appdata_);
    restore_env("HOME", saved_home_);
    fs::remove_all(root_);
  }

  fs::path home_file() const { return root_ / "home" / ".config" / "wyndhaven" / "voice.json"; }

  fs::path root_;
  std::ostringstream log_;

 private:
  static void save_env(const char* name, std::optional<std::string>& slot) {
    if (const char* value = std::getenv(name)) slot = value;
  }
  static void restore_env(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::optional<std::string> saved_appdata_;
  std::optional<std::string> saved_home_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(PrefsStore, LocationPrefersAppdataOverHome) {
  EXPECT_EQ(prefs_path(), home_file());
  ::setenv("APPDATA", (root_ / "roaming").c_str(), 1);
  EXPECT_EQ(prefs_path(), root_ / "roaming" / "wyndhaven" / "voice.json");
  ::setenv("APPDATA", "", 1);  // taken as it is: relative to the working directory
  EXPECT_EQ(prefs_path(), fs::path("wyndhaven") / "voice.json");
  ::unsetenv("APPDATA");
  ::unsetenv("HOME");
  EXPECT_EQ(prefs_path(), std::nullopt);
}

TEST_F(PrefsStore, WithoutLocationNothingIsReadOrWritten) {
  ::unsetenv("HOME");
  EXPECT_EQ(save_prefs({.gain_input = 2.0f}), std::nullopt);
  EXPECT_EQ(load_prefs(), VoicePrefs{});
  EXPECT_TRUE(log_.str().empty());
}

TEST_F(PrefsStore, SaveCreatesTheFolderAndLoadReadsItBack) {
  EXPECT_EQ(load_prefs(), VoicePrefs{});  // no file yet
  const VoicePrefs prefs{R"(Mic "Pro" \ USB)", "Écouteurs — ñandú 🎧", 1.0f, 0.25f, false, true};
  EXPECT_EQ(save_prefs(prefs), std::nullopt);
  EXPECT_EQ(read_file(home_file()), serialize_prefs(prefs));
  EXPECT_EQ(load_prefs(), prefs);
  EXPECT_EQ(names_in(home_file().parent_path()), std::vector<std::string>{"voice.json"});  // no temporary left
  EXPECT_TRUE(log_.str().empty());

  ::setenv("APPDATA", (root_ / "roaming").c_str(), 1);
  EXPECT_EQ(load_prefs(), VoicePrefs{});  // APPDATA's folder holds nothing yet
  EXPECT_EQ(save_prefs({.hard_mute = true}), std::nullopt);
  EXPECT_EQ(load_prefs(), VoicePrefs{.hard_mute = true});
  EXPECT_TRUE(fs::exists(root_ / "roaming" / "wyndhaven" / "voice.json"));
}

TEST_F(PrefsStore, BrokenOrForeignFilesLoadAsNothing) {
  write_file(home_file(), R"({"input":"In","gain_input":"loud"})");
  EXPECT_EQ(load_prefs(), VoicePrefs{});
  write_file(home_file(), R"({"gain_input":9,"skin":"blue"})");
  EXPECT_EQ(load_prefs(), VoicePrefs{.gain_input = 9.0f});
  fs::remove(home_file());
  fs::create_directories(home_file());  // a folder where the file should be
  EXPECT_EQ(load_prefs(), VoicePrefs{});
}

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
  EXPECT_EQ(names_in(home_file().parent_path()), std::vector<std::string>{"voice.json"});
}

TEST_F(PrefsStore, FailedRenameLeavesNoTemporaryFile) {
  fs::create_directories(home_file() / "occupied");  // voice.json is a folder that isn't empty
  const auto error = save_prefs({.input = "Mic"});
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("[persist] no se pudo guardar voice.json: ")) << *error;
  EXPECT_EQ(names_in(home_file().parent_path()), std::vector<std::string>{"voice.json"});
}

TEST_F(PrefsStore, UnencodableNameIsASerializeWarningAndTouchesNothing) {
  ASSERT_EQ(save_prefs({.gain_input = 3.0f}), std::nullopt);
  const auto error = save_prefs({.input = std::string("Mic \xc3")});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "[persist] serialize voice.json: invalid UTF-8 in a string value");
  EXPECT_EQ(log_.str(), "warning vorna_mumble_bridge::persist: " + *error + "\n");
  EXPECT_EQ(load_prefs(), VoicePrefs{.gain_input = 3.0f});
}

TEST_F(PrefsStore, PersistCurrentDevicesKeepsTheOtherFourFields) {
  ASSERT_EQ(save_prefs({"Old Mic", "Old Speakers", 0.5f, 2.0f, true, false}), std::nullopt);
  // Capture isn't running: its saved device becomes null even though the file named one.
  EXPECT_EQ(persist_current_devices(std::nullopt, "USB Headset"), std::nullopt);
  EXPECT_EQ(load_prefs(), (VoicePrefs{std::nullopt, "USB Headset", 0.5f, 2.0f, true, false}));

  fs::remove(home_file());
  EXPECT_EQ(persist_current_devices("Mic", "Speakers"), std::nullopt);
  EXPECT_EQ(load_prefs(), (VoicePrefs{.input = "Mic", .output = "Speakers"}));
}

}  // namespace
}  // namespace vorna::persist
