/*
 * Runs the store against real files in the fixture's folder: where voice.json is looked for, what
 * a save leaves on disk and which files a load accepts. A save returns its error text, or nullopt
 * if nothing went wrong; a load gives an empty VoicePrefs for what it can't use. The location
 * follows the environment at each call, so a test moves the store by setting a variable. The log
 * collects over a whole test, so a check at its end covers the calls before it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "persist/voice_prefs.h"
#include "prefs_store_fixture.h"

namespace vorna::persist {
namespace {

using namespace testing;

TEST_F(PrefsStore, LocationPrefersAppdataOverHome) {
  // The fixture leaves APPDATA unset, so HOME decides here.
  EXPECT_EQ(prefs_path(), home_file());
  set_env("APPDATA", root_ / "roaming");
  EXPECT_EQ(prefs_path(), root_ / "roaming" / "wyndhaven" / "voice.json");
  set_env("APPDATA", "");  // taken as it is: relative to the working directory
  EXPECT_EQ(prefs_path(), fs::path("wyndhaven") / "voice.json");
  unset_env("APPDATA");
  unset_env("HOME");
  // No path at all, unlike the empty APPDATA above, which still gives a relative one.
  EXPECT_EQ(prefs_path(), std::nullopt);
}

TEST_F(PrefsStore, AUserFolderBeyondAsciiIsReadWhole) {
  // A Windows user folder like C:\Users\José: the ANSI environment would mangle the ✓ and 😀.
  const fs::path roaming = root_ / fs::path(u8"Jos\u00e9 \u2014 \u2713 \U0001F600") / "AppData";
  set_env("APPDATA", roaming);
  EXPECT_EQ(prefs_path(), roaming / "wyndhaven" / "voice.json");
  // Nothing below the temporary folder exists yet, so the save has to create the whole chain of
  // folders under the odd name.
  EXPECT_EQ(save_prefs({.gain_output = 0.5f}), std::nullopt);
  EXPECT_TRUE(fs::exists(roaming / "wyndhaven" / "voice.json"));
  EXPECT_EQ(load_prefs(), VoicePrefs{.gain_output = 0.5f});
  EXPECT_TRUE(log_.str().empty()) << log_.str();
}

TEST_F(PrefsStore, WithoutLocationNothingIsReadOrWritten) {
  unset_env("HOME");
  // Having no place to save counts as success: the caller gets no error and the log stays empty.
  EXPECT_EQ(save_prefs({.gain_input = 2.0f}), std::nullopt);
  EXPECT_EQ(load_prefs(), VoicePrefs{});
  EXPECT_TRUE(log_.str().empty());
}

TEST_F(PrefsStore, SaveCreatesTheFolderAndLoadReadsItBack) {
  EXPECT_EQ(load_prefs(), VoicePrefs{});  // no file yet
  const VoicePrefs prefs{R"(Mic "Pro" \ USB)", "Écouteurs — ñandú 🎧", 1.0f, 0.25f, false, true};
  EXPECT_EQ(save_prefs(prefs), std::nullopt);
  // The file holds the serialized text and nothing more, not even a newline at the end.
  EXPECT_EQ(read_file(home_file()), serialize_prefs(prefs));
  EXPECT_EQ(load_prefs(), prefs);
  EXPECT_EQ(names_in(home_file().parent_path()), std::vector<fs::path>{"voice.json"});  // no temporary left
  EXPECT_TRUE(log_.str().empty());

  // The file under HOME is still there, but once APPDATA is set it isn't used as a fallback.
  set_env("APPDATA", root_ / "roaming");
  EXPECT_EQ(load_prefs(), VoicePrefs{});  // APPDATA's folder holds nothing yet
  EXPECT_EQ(save_prefs({.hard_mute = true}), std::nullopt);
  EXPECT_EQ(load_prefs(), VoicePrefs{.hard_mute = true});
  EXPECT_TRUE(fs::exists(root_ / "roaming" / "wyndhaven" / "voice.json"));
}

TEST_F(PrefsStore, BrokenOrForeignFilesLoadAsNothing) {
  write_file(home_file(), R"({"input":"In","gain_input":"loud"})");
  EXPECT_EQ(load_prefs(), VoicePrefs{});
  // An unknown key is ignored, while a wrong type as above discards the good "In" too.
  write_file(home_file(), R"({"gain_input":9,"skin":"blue"})");
  EXPECT_EQ(load_prefs(), VoicePrefs{.gain_input = 9.0f});
  fs::remove(home_file());
  fs::create_directories(home_file());  // a folder where the file should be
  EXPECT_EQ(load_prefs(), VoicePrefs{});
}

TEST_F(PrefsStore, OnlyARegularFileOfASaneSizeIsRead) {
  // The read at every connection; start-up's own read is in settings_files_start_up_test.cpp.
  const std::string saved = R"({"gain_input": 2})";
  // Spaces after the object are valid JSON, so size alone decides. The object has 17 bytes; for
  // the limit of 65536 that makes 65519 spaces. A size below 17 would wrap around.
  const auto padded_to = [&](std::size_t size) { return saved + std::string(size - saved.size(), ' '); };
  struct Case {
    const char* what;
    std::function<void()> prepare;
    VoicePrefs loaded;
  };
  const std::vector<Case> cases = {
      {"no file", [] {}, {}},
      {"a broken file", [&] { write_file(home_file(), "{"); }, {}},
      {"at the limit", [&] { write_file(home_file(), padded_to(max_prefs_file_bytes)); }, {.gain_input = 2.0f}},
      {"one byte over", [&] { write_file(home_file(), padded_to(max_prefs_file_bytes + 1)); }, {}},
      {"huge", [&] { write_file(home_file(), padded_to(8 << 20)); }, {}},
      {"a folder", [&] { fs::create_directories(home_file()); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have left a file, a folder or nothing; remove_all copes with each.
    fs::remove_all(home_file());
    c.prepare();
    // For a missing file this gives not_found and doesn't throw, so all cases can be compared
    // alike.
    const auto status_before = fs::status(home_file()).type();
    // file_size throws for a missing file, hence the check first.
    const auto size_before = fs::is_regular_file(home_file()) ? fs::file_size(home_file()) : 0;

    EXPECT_EQ(load_prefs(), c.loaded);
    EXPECT_EQ(fs::status(home_file()).type(), status_before) << "left as it is";
    if (fs::is_regular_file(home_file())) {
      EXPECT_EQ(fs::file_size(home_file()), size_before);
    }
  }
  EXPECT_TRUE(log_.str().empty()) << "loading never logs: " << log_.str();
}

TEST_F(PrefsStore, FailedRenameLeavesNoTemporaryFile) {
  // A file can't be renamed over a folder, so the save has to fail and clean up behind itself.
  fs::create_directories(home_file() / "occupied");  // voice.json is a folder that isn't empty
  const auto error = save_prefs({.input = "Mic"});
  ASSERT_TRUE(error.has_value());
  // Only the start is compared, because the system's own text differs between platforms.
  EXPECT_TRUE(error->starts_with("[persist] no se pudo guardar voice.json: ")) << *error;
  EXPECT_EQ(names_in(home_file().parent_path()), std::vector<fs::path>{"voice.json"});
}

TEST_F(PrefsStore, UnencodableNameIsASerializeWarningAndTouchesNothing) {
  // Puts a good file in place, so that the last check can tell an untouched file from a lost one.
  ASSERT_EQ(save_prefs({.gain_input = 3.0f}), std::nullopt);
  // C3 opens a two-byte UTF-8 sequence whose second byte is missing.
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
  // A device given as nullopt overwrites the saved name; it doesn't mean "keep the old one". The
  // gains and mutes come from the file.
  EXPECT_EQ(load_prefs(), (VoicePrefs{std::nullopt, "USB Headset", 0.5f, 2.0f, true, false}));

  // With no file to start from, the other four fields stay unset and the devices are saved all the
  // same.
  fs::remove(home_file());
  EXPECT_EQ(persist_current_devices("Mic", "Speakers"), std::nullopt);
  EXPECT_EQ(load_prefs(), (VoicePrefs{.input = "Mic", .output = "Speakers"}));
}

}  // namespace
}  // namespace vorna::persist
