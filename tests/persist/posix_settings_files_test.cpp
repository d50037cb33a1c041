// The settings files on POSIX: written for the player's eyes only, and what start-up does with
// what only POSIX puts in the folder: files the player may not open, a folder they may not
// write, links and FIFOs. Tests run as root in CI; root may open anything, so the cases about
// permissions run on a thread without the capabilities that let root pass them by, as a
// player's bridge would.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "logging/log_texts.h"
#include "persist/player_volumes.h"
#include "persist/voice_prefs.h"
#include "prefs_store_fixture.h"

namespace vorna::persist {
namespace {

using namespace testing;

// The level and source that start a warning line in the captured log. The tests append the message
// and the newline and compare the whole log, so an unexpected extra line fails them too.
const std::string warning = "warning vorna_mumble_bridge::persist: ";

// Runs `work` on a thread of its own that permission bits apply to: without CAP_DAC_OVERRIDE,
// CAP_DAC_READ_SEARCH and CAP_FOWNER in its effective set. Capabilities belong to the thread,
// so the rest of the test process keeps them.
void as_the_player(const std::function<void()>& work) {
  // Capturing by reference is fine because the join below ends the thread before this function
  // returns. Results that work stores in the caller's variables are complete by then.
  std::thread thread([&] {
    // This version of the interface splits the capability bits over two 32-bit words, hence the
    // array of two. The pid 0 stands for the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // The current sets are read first so that capset changes just the three bits. A failed ASSERT
    // leaves only this lambda: the failure is recorded and work does not run.
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0) << std::strerror(errno);
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      // The quotient picks the word and the remainder the bit. CAP_DAC_OVERRIDE is number 1, so it
      // is bit 1 of word 0.
      data[capability / 32].effective &= ~(1u << (capability % 32));
    }
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0) << std::strerror(errno);
    work();
  });
  thread.join();
}

// Uses lstat, so for a link it reports the link and not its target. The mask keeps the permission,
// set-id and sticky bits and drops the file type.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Sets the time of the name itself, a link's own included.
void set_age(const fs::path& path, std::time_t seconds) {
  // The first entry is the access time and the second the modification time; both are set to the
  // same moment in the past.
  const timespec times[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Returns bare names, not paths, so callers join them to the folder again. The part after
// "unreadable-" is left open, as the tests do not depend on it.
std::vector<fs::path> kept_beside(const fs::path& file) {
  std::vector<fs::path> kept;
  for (const auto& name : names_in(file.parent_path())) {
    if (name.string().starts_with(file.filename().string() + ".unreadable-")) kept.push_back(name);
  }
  return kept;
}

// Clears the umask for the length of a test, so modes come out exactly as the code asks for them.
// The umask belongs to the whole process, so TearDown has to put the old one back for the tests
// that follow.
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

// With the umask at 0 nothing strips bits from a new file, so 0600 can only come from the saving
// code itself.
TEST_F(SettingsFiles, SavedFilesAreThePlayersAloneWhateverTheUmask) {
  // A file others could read before is replaced by one they can't.
  write_file(players_file(), "{}");
  fs::permissions(players_file(), fs::perms(0644));
  ASSERT_EQ(save_player_volumes({.by_name = {{"Bob", {0.0f, true}}}}), std::nullopt);
  ASSERT_EQ(save_prefs({.hard_mute = true}), std::nullopt);
  EXPECT_EQ(mode_of(players_file()), 0600u);
  EXPECT_EQ(mode_of(home_file()), 0600u);
}

// Opening needs permission on the file, but renaming needs it on the folder. A file with no
// permission bits can therefore still be moved aside with its contents and mode untouched, while
// loading returns the defaults.
TEST_F(SettingsFiles, AFileThePlayerMayNotOpenIsKeptAside) {
  const std::string saved = R"({"players": {"Bob": {"volume": 0.5, "muted": true}}})";
  write_file(players_file(), saved);
  write_file(home_file(), R"({"gain_input": 2})");
  fs::permissions(players_file(), fs::perms::none);
  fs::permissions(home_file(), fs::perms::none);

  LoadedVolumes volumes;
  LoadedPrefs prefs;
  as_the_player([&] {
    volumes = load_player_volumes();
    prefs = load_prefs_telling_why();
  });
  EXPECT_EQ(volumes.volumes, SavedVolumes{});
  EXPECT_EQ(prefs.prefs, VoicePrefs{});
  const auto kept_players = kept_beside(players_file());
  const auto kept_prefs = kept_beside(home_file());
  ASSERT_EQ(kept_players.size(), 1u);
  ASSERT_EQ(kept_prefs.size(), 1u);
  const fs::path folder = home_file().parent_path();
  // The main thread kept its capabilities, so as root it can read a file whose mode is 0.
  EXPECT_EQ(read_file(folder / kept_players[0]), saved);
  EXPECT_EQ(mode_of(folder / kept_players[0]), 0u) << "kept as it was";
  const std::string denied = "could not open it: Permission denied (os error 13)";
  // The lines follow the order of the two loads: players first, then preferences.
  EXPECT_EQ(log_.str(),
            warning + fmt::format(fmt::runtime(logging::texts::player_volumes_file_kept_aside), denied,
                                  (folder / kept_players[0]).string()) + "\n" +
                warning + fmt::format(fmt::runtime(logging::texts::prefs_file_kept_aside), denied,
                                      (folder / kept_prefs[0]).string()) + "\n");
}

// Mode 0555 lets the player read the file and find it broken, but not rename anything in the
// folder. The log must then give both reasons, why the file was refused and why it could not be
// moved.
TEST_F(SettingsFiles, AFileThatCanNotBeMovedIsSaidToBeReplacedByTheNextSave) {
  write_file(players_file(), "not json");
  fs::permissions(players_file().parent_path(), fs::perms(0555));
  as_the_player([] { load_player_volumes(); });
  // Write permission comes back before the checks, so that the folder can be cleaned up
  // afterwards.
  fs::permissions(players_file().parent_path(), fs::perms(0755));
  EXPECT_EQ(read_file(players_file()), "not json");
  EXPECT_EQ(log_.str(), warning + fmt::format(fmt::runtime(logging::texts::player_volumes_file_not_kept_aside),
                                              "not JSON at byte 2", "Permission denied (os error 13)") + "\n");
}

// The target holds JSON that is cut short, so loading through the link finds it broken. Moving
// must rename the link itself and leave the file in the other folder with its name and contents.
TEST_F(SettingsFiles, ALinkIsMovedAsTheLinkAndWhatItLeadsToIsLeftAlone) {
  const fs::path elsewhere = root_ / "dotfiles" / "players.json";
  write_file(elsewhere, "{\"players\": ");
  fs::create_directories(players_file().parent_path());
  fs::create_symlink(elsewhere, players_file());
  load_player_volumes();
  const auto kept = kept_beside(players_file());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(players_file().parent_path() / kept[0]));
  EXPECT_EQ(read_file(elsewhere), "{\"players\": ");
}

// Opening a FIFO to read normally waits for a writer, and /dev/zero never ends, so a loader that
// simply read the file to its end would hang here. The type has to be found out first. The reason
// goes back in the result and nothing is logged.
TEST_F(SettingsFiles, NoFileIsLeftWhereItIsWithTheReasonForTheCaller) {
  struct Case {
    const char* what;
    // Returns 0 on success, as mkfifo and symlink do.
    std::function<int()> prepare;
    std::string ignored_because;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [&] { return ::mkfifo(players_file().c_str(), 0600); }, "a FIFO, not a regular file"},
      {"a link to /dev/zero", [&] { return ::symlink("/dev/zero", players_file().c_str()); },
       "a character device, not a regular file"},
  };
  fs::create_directories(players_file().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left. For a link this removes the link, never the device
    // behind it.
    fs::remove(players_file());
    ASSERT_EQ(c.prepare(), 0);
    EXPECT_EQ(load_player_volumes().ignored_because, c.ignored_because);
    // The entry keeps its name: unlike a broken regular file it is not moved aside.
    EXPECT_EQ(names_in(players_file().parent_path()), std::vector<fs::path>{"players.json"});
  }
  EXPECT_EQ(log_.str(), "");
}

// All three names have the form of a temporary file and the same age of an hour, so the file type
// is the one thing that can spare the link and the FIFO.
TEST_F(SettingsFiles, StaleTemporariesThatAreNoRegularFilesAreLeftAlone) {
  const fs::path folder = players_file().parent_path();
  const fs::path target = root_ / "precious";
  write_file(target, "keep me");
  // The target is made old as well. If the link were followed, it would look like a stale regular
  // file and be removed.
  set_age(target, 3600);
  fs::create_directories(folder);
  const fs::path link = folder / "players.json.0123456789abcdef.tmp";
  const fs::path fifo = folder / "players.json.fedcba9876543210.tmp";
  const fs::path file = folder / "players.json.00000000000000aa.tmp";
  fs::create_symlink(target, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(file, "partial");
  for (const auto& path : {link, fifo, file}) set_age(path, 3600);

  load_player_volumes();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
  EXPECT_FALSE(fs::exists(file));
  // The count covers what was really removed, 1, and the two entries left alone are not mentioned.
  EXPECT_EQ(log_.str(), "info vorna_mumble_bridge::persist: [persist] stale temporary files of players.json removed: 1\n");
}

// Removing a file needs write permission on its folder, which 0555 denies. Both failures are
// gathered in a single warning with the count and a reason, and the absent players.json adds no
// line of its own.
TEST_F(SettingsFiles, StaleTemporariesThatCanNotBeRemovedAreCounted) {
  const fs::path folder = players_file().parent_path();
  for (const char* name : {"players.json.0123456789abcdef.tmp", "players.json.fedcba9876543210.tmp"}) {
    write_file(folder / name, "partial");
    set_age(folder / name, 3600);
  }
  fs::permissions(folder, fs::perms(0555));
  as_the_player([] { load_player_volumes(); });
  fs::permissions(folder, fs::perms(0755));
  EXPECT_EQ(names_in(folder).size(), 2u);
  EXPECT_EQ(log_.str(), warning + "[persist] stale temporary files of players.json that could not be removed: 2 "
                                  "(Permission denied (os error 13))\n");
}

}  // namespace
}  // namespace vorna::persist
