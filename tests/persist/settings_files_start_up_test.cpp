// Start-up's read of voice.json and players.json: a regular file that can't be used is moved
// aside before the first save would replace it, and said so once; the temporaries of saves cut
// short are removed; the reads at other times leave everything as it is.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "logging/log_texts.h"
#include "persist/player_volumes.h"
#include "persist/start_up_read.h"
#include "persist/voice_prefs.h"
#include "prefs_store_fixture.h"

namespace vorna::persist {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The level and logger name as the fixture's log pattern prints them; the message follows.
const std::string warning = "warning vorna_mumble_bridge::persist: ";

// The names in the folder that start with `prefix`, sorted.
std::vector<fs::path> kept_beside(const fs::path& file) {
  std::vector<fs::path> kept;
  const std::string prefix = file.filename().string() + ".unreadable-";
  for (const auto& name : names_in(file.parent_path())) {
    if (name.string().starts_with(prefix)) kept.push_back(name);
  }
  // Directory order is unspecified, so the names are sorted for a stable result.
  std::sort(kept.begin(), kept.end());
  return kept;
}

// A folder's time can't be set everywhere (not through the C runtime on Windows); it is kept
// whatever its age, so only a file must take it.
void set_age(const fs::path& path, std::chrono::seconds age) {
  std::error_code error;
  // The error code keeps a refused change from throwing, so that it can be forgiven for folders
  // below.
  fs::last_write_time(path, fs::file_time_type::clock::now() - age, error);
  if (!fs::is_directory(path)) {
    EXPECT_FALSE(error) << path << ": " << error.message();
  }
}

// A text that can't be used and the reason expected for it in the log, without the file's path.
struct BrokenFile {
  const char* what;
  std::string text;
  std::string because;
};

// Each case goes through the whole course: the load moves the file aside, the log names the reason
// and the new place, and a later save and load work as if the broken file had never been there.
TEST_F(PrefsStore, ABrokenPlayersFileIsKeptAsideAndTheNextSaveWritesAFreshOne) {
  // The first text is 13 bytes long, so it is cut short after 13; a ] added to it is byte 14,
  // counted from 1. The last case is one space more than 4 MiB: 4194304 + 1 = 4194305.
  const std::vector<BrokenFile> cases = {
      {"cut short", "{\"players\": {", "not JSON: cut short after 13 bytes"},
      {"not JSON", "{\"players\": {]", "not JSON at byte 14"},
      {"of another form", R"({"players": {"Bob": {"volume": 0.5, "muted": "no"}}})",
       R"(player "Bob": muted is not true or false)"},
      {"a name twice", R"({"players": {"Bob": {"volume": 0.5, "muted": false}, "Bob": {"volume": 1, "muted": true}}})",
       R"(duplicate name "Bob")"},
      {"larger than the limit", std::string(max_player_volumes_file_bytes + 1, ' '), "4194305 bytes, more than 4194304"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes away the kept file of the case before too, or the count of kept files below would be
    // 2.
    fs::remove_all(players_file().parent_path());
    write_file(players_file(), c.text);
    log_.str("");

    const auto loaded = load_player_volumes();
    EXPECT_EQ(loaded.volumes, SavedVolumes{});
    // Empty although the file was refused: the load has logged the reason itself, so the caller
    // has nothing left to report.
    EXPECT_EQ(loaded.ignored_because, "");
    EXPECT_FALSE(fs::exists(players_file()));
    const auto kept = kept_beside(players_file());
    ASSERT_EQ(kept.size(), 1u);
    // The whole name must match, so a suffix such as "-2" would fail here: in a fresh folder the
    // plain time stamp is free.
    EXPECT_TRUE(std::regex_match(kept[0].string(), std::regex(R"(players\.json\.unreadable-20\d{6}T\d{6}Z)")))
        << kept[0];
    const fs::path kept_path = players_file().parent_path() / kept[0];
    EXPECT_EQ(read_file(kept_path), c.text);
    // The text comes from the program's own table, so a change of its wording doesn't break the
    // test; the reason and the full path are filled in.
    EXPECT_EQ(log_.str(), warning + fmt::format(fmt::runtime(logging::texts::player_volumes_file_kept_aside), c.because,
                                                kept_path.string()) + "\n");

    // The broken file is out of the way by now, so this save creates a new players.json and can't
    // overwrite what the player had.
    ASSERT_EQ(save_player_volumes({.by_name = {{"Al", {0.5f, true}}}}), std::nullopt);
    EXPECT_EQ(read_file(kept_path), c.text) << "the save leaves the kept file alone";
    EXPECT_EQ(load_player_volumes().volumes, (SavedVolumes{.by_name = {{"Al", {0.5f, true}}}}));
  }
}

// Both reads meet the same broken file, the connection's first. The order matters: the start-up
// read takes the file away, and after it the other would find nothing to leave alone.
TEST_F(PrefsStore, ABrokenVoiceFileIsKeptAsideAtStartUpOnly) {
  // The last text is one byte over 64 KiB: 65536 + 1 = 65537. The empty file counts as broken, not
  // as missing.
  const std::vector<BrokenFile> cases = {
      {"a wrong type", R"({"input": "In", "gain_input": "loud"})",
       R"(gain_input: invalid type: string "loud", expected f32)"},
      {"empty", "",
       "not JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {"a duplicate key", R"({"input": "In", "input": "Out"})", "duplicate field `input`"},
      {"larger than the limit", std::string(max_prefs_file_bytes + 1, ' '), "65537 bytes, more than 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_file().parent_path());
    write_file(home_file(), c.text);
    log_.str("");

    // Every connection reads voice.json again: that read moves nothing and says nothing.
    EXPECT_EQ(load_prefs(), VoicePrefs{});
    EXPECT_EQ(read_file(home_file()), c.text);
    EXPECT_EQ(log_.str(), "");

    // The values are the same as from load_prefs; what differs is the move and the log line.
    const auto loaded = load_prefs_telling_why();
    EXPECT_EQ(loaded.prefs, VoicePrefs{});
    EXPECT_EQ(loaded.ignored_because, "");
    EXPECT_FALSE(fs::exists(home_file()));
    const auto kept = kept_beside(home_file());
    ASSERT_EQ(kept.size(), 1u);
    const fs::path kept_path = home_file().parent_path() / kept[0];
    EXPECT_EQ(read_file(kept_path), c.text);
    EXPECT_EQ(log_.str(),
              warning + fmt::format(fmt::runtime(logging::texts::prefs_file_kept_aside), c.because, kept_path.string()) + "\n");
  }
}

// The opposite of the broken files: a usable file, no file or a folder keeps its name. A folder is
// refused, but its reason is handed back in ignored_because and not logged.
TEST_F(PrefsStore, WhatIsReadOrIsNoFileAtAllStaysWhereItIs) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string ignored_because;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, ""},
      {"a good file", [&] { write_file(players_file(), R"({"players": {"Bob": {"volume": 0, "muted": true}}})"); }, ""},
      {"an empty table", [&] { write_file(players_file(), "{}"); }, ""},
      {"a folder", [&] { fs::create_directories(players_file()); }, "a directory, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(players_file().parent_path());
    // The folder has to exist even in the case without a file, as names_in throws on a missing
    // one.
    fs::create_directories(players_file().parent_path());
    c.prepare();
    // At most one entry is here, so the two listings can be compared without sorting.
    const auto before = names_in(players_file().parent_path());
    log_.str("");
    EXPECT_EQ(load_player_volumes().ignored_because, c.ignored_because);
    EXPECT_EQ(names_in(players_file().parent_path()), before);
    EXPECT_EQ(log_.str(), "") << "the caller says it, with the text it always had";
  }
}

// Calls keep_aside directly with a chosen time, so that the names collide for certain.
TEST_F(PrefsStore, AKeptFileNeverReplacesAnother) {
  // 12:04:05 UTC, which gives the stamp 20260315T120405Z used in the taken names.
  const auto noon = std::chrono::sys_days{std::chrono::year{2026} / 3 / 15} + 12h + 4min + 5s;
  const fs::path folder = players_file().parent_path();
  const std::string taken = "players.json.unreadable-20260315T120405Z";
  write_file(folder / taken, "first");
  write_file(folder / (taken + "-2"), "second");
  const StartUpTexts texts{logging::texts::player_volumes_file_kept_aside,
                           logging::texts::player_volumes_file_not_kept_aside};

  write_file(players_file(), "third");
  // The 900 ms are dropped, not rounded up to 12:04:06, so the plain name and "-2" are both taken
  // and this file becomes "-3".
  keep_aside(players_file(), "why", texts, noon + 900ms);
  write_file(players_file(), "fourth");
  // The same second again: "-3" now exists as well, so the number goes on to "-4".
  keep_aside(players_file(), "why", texts, noon);

  EXPECT_EQ(read_file(folder / taken), "first");
  EXPECT_EQ(read_file(folder / (taken + "-2")), "second");
  EXPECT_EQ(read_file(folder / (taken + "-3")), "third");
  EXPECT_EQ(read_file(folder / (taken + "-4")), "fourth");
  EXPECT_FALSE(fs::exists(players_file()));
  // One line for each move, and each names the path really used, suffix included.
  EXPECT_EQ(log_.str(), warning + fmt::format(fmt::runtime(texts.kept_aside), "why", (folder / (taken + "-3")).string()) + "\n" +
                            warning + fmt::format(fmt::runtime(texts.kept_aside), "why", (folder / (taken + "-4")).string()) + "\n");
}

// A temporary goes only if its name, its age and its kind all fit. Each entry that stays fails in
// one of these, so a loosened condition shows up under that entry's name.
TEST_F(PrefsStore, StartUpRemovesOnlyItsOwnStaleTemporaries) {
  const fs::path folder = players_file().parent_path();
  struct Entry {
    const char* name;
    bool folder;
    std::chrono::seconds age;
    bool removed;
  };
  // The name is the settings file's, a dot, exactly 16 lower-case hex digits and ".tmp"; 15
  // digits, 17 digits or a "g" don't fit. A file 30 s old stays and one 61 s old goes, so the age
  // limit lies between them.
  const std::vector<Entry> entries = {
      {"players.json.0123456789abcdef.tmp", false, 61s, true},
      {"players.json.fedcba9876543210.tmp", false, 3600s, true},
      {"voice.json.00000000000000ff.tmp", false, 90s, true},
      // Perhaps another bridge of the player's, saving right now.
      {"players.json.1111111111111111.tmp", false, 0s, false},
      {"voice.json.2222222222222222.tmp", false, 30s, false},
      // Not ours, or not exactly our pattern. (Upper-case digits of a name of their own: on
      // Windows the file system takes "ABCDEF" and "abcdef" for one file.)
      {"players.json.ABCDEFABCDEF4444.tmp", false, 3600s, false},
      {"players.json.0123456789abcde.tmp", false, 3600s, false},
      {"players.json.0123456789abcdef0.tmp", false, 3600s, false},
      {"players.json.0123456789abcdef.tmp.bak", false, 3600s, false},
      {"players.json.0123456789abcdeg.tmp", false, 3600s, false},
      {"other.json.0123456789abcdef.tmp", false, 3600s, false},
      {"players.json.unreadable-20260315T120405Z", false, 3600s, false},
      {"players.json.3333333333333333.tmp", true, 3600s, false},  // a folder
  };
  for (const auto& entry : entries) {
    const fs::path path = folder / entry.name;
    if (entry.folder) {
      fs::create_directories(path);
    } else {
      write_file(path, "partial");
    }
    // Comes after the write, which would set the time to now again.
    set_age(path, entry.age);
  }

  EXPECT_EQ(load_prefs(), VoicePrefs{});  // not at every connection
  EXPECT_EQ(names_in(folder).size(), entries.size());
  // Neither settings file exists here, yet the temporaries are cleared. Each read clears those of
  // its own file, so the order of these two calls is the order of the log lines: one for
  // voice.json, then two for players.json.
  load_prefs_telling_why();
  load_player_volumes();
  for (const auto& entry : entries) EXPECT_EQ(fs::exists(folder / entry.name), !entry.removed) << entry.name;
  EXPECT_EQ(log_.str(), "info vorna_mumble_bridge::persist: [persist] stale temporary files of voice.json removed: 1\n"
                        "info vorna_mumble_bridge::persist: [persist] stale temporary files of players.json removed: 2\n");
}

TEST_F(PrefsStore, WithoutLocationStartUpTouchesNothing) {
  // The fixture has already unset APPDATA, so no variable is left to build a path from.
  unset_env("HOME");
  EXPECT_EQ(load_player_volumes().volumes, SavedVolumes{});
  EXPECT_EQ(load_prefs_telling_why().prefs, VoicePrefs{});
  EXPECT_EQ(log_.str(), "");
}

}  // namespace
}  // namespace vorna::persist
