// What another local user can leave under one of our POSIX block names, and what we do about
// it: their blocks, blocks open to everyone, short blocks, FIFOs, folders and links are left
// as they are (the overlay and Mumble Link go without), while a block of our own that others
// could have opened is replaced by a fresh one. Blocks are given to another user with fchown,
// so the cases that need a second user run as root (CI does); a child process that drops to
// that user plays the non-root player.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "scoped_block_name.h"
#include "shared_blocks/link_layout.h"
#include "shared_blocks/mumble_link_writer.h"
#include "shared_blocks/shared_memory.h"
#include "shared_blocks/talking_shm.h"

namespace vorna::shared_blocks {
namespace {

using testing::ScopedBlockName;

constexpr uid_t other_uid = 65534;  // "nobody" on Debian
constexpr std::size_t link_size = sizeof(PlatformLinkedMem);

std::string path_of(const std::string& name) { return "/dev/shm" + name; }
std::string me() { return std::to_string(::geteuid()); }

// What can sit under a name, prepared the way a local user would.
enum class Kind { block, fifo, directory, link_to_block };

struct Holder {
  Kind kind = Kind::block;
  mode_t mode = 0600;
  std::size_t size = link_size;
  bool foreign = false;  // given to other_uid
};

void prepare(const std::string& name, const Holder& holder) {
  const auto path = path_of(name);
  switch (holder.kind) {
    case Kind::block: {
      const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(holder.size)), 0);
      std::vector<unsigned char> pattern(holder.size, 0xAA);
      ASSERT_EQ(::write(fd, pattern.data(), pattern.size()), static_cast<ssize_t>(pattern.size()));
      ::close(fd);
      break;
    }
    case Kind::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
      break;
    case Kind::directory:
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << std::strerror(errno);
      break;
    case Kind::link_to_block: {
      // A link to a perfectly good block of ours: still not something we made under our name.
      const auto target = path + ".target";
      const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(holder.size)), 0);
      ::close(fd);
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << std::strerror(errno);
      return;
    }
  }
  ASSERT_EQ(::chmod(path.c_str(), holder.mode), 0);
  if (holder.foreign) {
    ASSERT_EQ(::lchown(path.c_str(), other_uid, other_uid), 0) << std::strerror(errno);
  }
}

// Removes whatever a case left under the name (a folder or a link's target included).
void clear(const std::string& name) {
  const auto path = path_of(name);
  ::unlink((path + ".target").c_str());
  if (::unlink(path.c_str()) != 0 && errno == EISDIR) ::rmdir(path.c_str());
}

struct Seen {
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  off_t size = 0;
  std::string bytes;  // a regular file's contents
  bool operator==(const Seen&) const = default;
};

Seen look_at(const std::string& name) {
  struct stat info {};
  if (::lstat(path_of(name).c_str(), &info) != 0) return {};
  Seen seen{info.st_ino, info.st_mode, info.st_uid, info.st_size, {}};
  if (S_ISREG(info.st_mode)) {
    const int fd = ::open(path_of(name).c_str(), O_RDONLY);
    seen.bytes.resize(static_cast<std::size_t>(info.st_size));
    if (fd >= 0 && ::read(fd, seen.bytes.data(), seen.bytes.size()) >= 0) ::close(fd);
  }
  return seen;
}

bool needs_root(const Holder& holder) { return holder.foreign; }

#define SKIP_UNLESS_ROOT_FOR(holder)                                                         \
  if (needs_root(holder) && ::geteuid() != 0) GTEST_SKIP() << "giving a block to another user needs root"

struct RefusedCase {
  const char* what;
  Holder holder;
  std::string refusal;  // after the name
};

std::vector<RefusedCase> refused_by_mumble_link() {
  const auto owned_by_other = " is owned by uid 65534, not by uid " + me();
  return {
      {"another user's block", {.foreign = true}, owned_by_other},
      {"another user's block open to all", {.mode = 0666, .foreign = true}, owned_by_other},
      {"ours, open to all", {.mode = 0666}, " has mode 0666, open to other users"},
      {"ours, readable by others", {.mode = 0644}, " has mode 0644, open to other users"},
      {"ours, writable by the group", {.mode = 0620}, " has mode 0620, open to other users"},
      {"ours, cut short", {.size = 100}, " holds 100 bytes, " + std::to_string(link_size) + " needed"},
      {"ours, empty", {.size = 0}, " holds 0 bytes, " + std::to_string(link_size) + " needed"},
      {"a FIFO", {.kind = Kind::fifo}, " is a FIFO, not a shared-memory block"},
      {"another user's FIFO", {.kind = Kind::fifo, .mode = 0666, .foreign = true}, owned_by_other},
      {"a folder", {.kind = Kind::directory, .mode = 0700}, " is a directory, not a shared-memory block"},
      {"a link", {.kind = Kind::link_to_block}, " is a symbolic link"},
  };
}

TEST(ForeignBlocks, OpenExistingLeavesAloneWhatIsNotAUsableBlockOfOurs) {
  for (const auto& c : refused_by_mumble_link()) {
    SCOPED_TRACE(c.what);
    if (needs_root(c.holder) && ::geteuid() != 0) continue;
    ScopedBlockName name(mumble_link_object_name());
    prepare(name, c.holder);
    const Seen before = look_at(name);

    // Read-only users (root reads anything) must not get the block read-write either.
    const auto found = SharedMemory::open_existing(name, link_size);
    EXPECT_FALSE(found.view.has_value());
    EXPECT_EQ(found.refusal, name.str() + c.refusal);
    EXPECT_EQ(look_at(name), before) << "left as it was";
    clear(name);
  }
}

TEST(ForeignBlocks, OpenExistingMapsAPrivateBlockOfOursAndSaysNothingOfAMissingOne) {
  ScopedBlockName name(mumble_link_object_name());
  auto missing = SharedMemory::open_existing(name, link_size);
  EXPECT_FALSE(missing.view.has_value());
  EXPECT_EQ(missing.refusal, "");

  prepare(name, {.size = link_size + 1});
  auto found = SharedMemory::open_existing(name, link_size);
  ASSERT_TRUE(found.view.has_value()) << found.refusal;
  EXPECT_EQ(found.refusal, "");
}

struct CreateCase {
  const char* what;
  Holder holder;
  std::string refusal;  // after the name; empty: our block is made usable
  bool same_object;     // the block is the one that was there (else a new one took the name)
};

TEST(ForeignBlocks, CreateOrOpenRefusesOthersNamesAndReplacesOursThatOthersCouldOpen) {
  const auto owned_by_other = " is owned by uid 65534, not by uid " + me();
  const std::vector<CreateCase> cases = {
      {"another user's block", {.size = 88, .foreign = true}, owned_by_other, true},
      {"another user's block open to all", {.mode = 0666, .size = 88, .foreign = true}, owned_by_other, true},
      {"another user's short block", {.mode = 0666, .size = 8, .foreign = true}, owned_by_other, true},
      {"another user's FIFO", {.kind = Kind::fifo, .mode = 0666, .foreign = true}, owned_by_other, true},
      {"another user's folder", {.kind = Kind::directory, .mode = 0777, .foreign = true}, owned_by_other, true},
      {"a link", {.kind = Kind::link_to_block, .size = 88}, " is a symbolic link", true},
      {"ours, private: an earlier run's", {.size = 88}, "", true},
      {"ours, private and short: grown", {.size = 8}, "", true},
      {"ours, open to all: replaced", {.mode = 0666, .size = 88}, "", false},
      {"ours, readable by others: replaced", {.mode = 0644, .size = 88}, "", false},
      {"ours, a FIFO: replaced", {.kind = Kind::fifo}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (needs_root(c.holder) && ::geteuid() != 0) continue;
    ScopedBlockName name(overlay_object_name());
    prepare(name, c.holder);
    const Seen before = look_at(name);
    // Whoever opened the old object keeps it; for a block, hold it open as they would.
    const int old_fd = c.holder.kind == Kind::block ? ::open(path_of(name).c_str(), O_RDWR) : -1;

    if (!c.refusal.empty()) {
      try {
        SharedMemory::create_or_open(name, 88);
        ADD_FAILURE() << "expected SharedMemoryRefused";
      } catch (const SharedMemoryRefused& refused) {
        EXPECT_EQ(std::string(refused.what()), name.str() + c.refusal);
      }
      EXPECT_EQ(look_at(name), before) << "left as it was";
    } else {
      auto block = SharedMemory::create_or_open(name, 88);
      const Seen after = look_at(name);
      EXPECT_EQ(after.inode == before.inode, c.same_object);
      EXPECT_TRUE(S_ISREG(after.mode));
      EXPECT_EQ(after.mode & 07777, c.same_object ? (before.mode & 07777) : 0600u);
      EXPECT_EQ(after.uid, ::geteuid());
      EXPECT_GE(after.size, 88);
      std::memset(block.data(), 0x11, 88);
      if (old_fd >= 0) {
        unsigned char first = 0;
        ASSERT_EQ(::pread(old_fd, &first, 1, 0), 1);
        EXPECT_EQ(first, c.same_object ? 0x11 : 0xAA) << "the old holder sees our writes only in our own block";
      }
    }
    if (old_fd >= 0) ::close(old_fd);
    clear(name);
  }
}

TEST(ForeignBlocks, CreateOrOpenFailsOnAFolderOfOursItCannotRemove) {
  ScopedBlockName name(overlay_object_name());
  prepare(name, {.kind = Kind::directory, .mode = 0700});
  try {
    SharedMemory::create_or_open(name, 88);
    ADD_FAILURE() << "expected a SharedMemoryError";
  } catch (const SharedMemoryError& error) {
    EXPECT_EQ(error.step(), SharedMemoryError::Step::create);
    EXPECT_EQ(error.system_text(), std::system_category().message(EISDIR));
  }
  clear(name);
}

TEST(ForeignBlocks, ARefusedOverlayBlockCostsTheOverlayOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a block to another user needs root";
  ScopedBlockName name(overlay_object_name());
  prepare(name, {.mode = 0666, .size = 88, .foreign = true});
  const Seen before = look_at(name);

  auto shm = TalkingShm::create(name);
  EXPECT_EQ(shm->refusal(), name.str() + " is owned by uid 65534, not by uid " + me());
  TalkingShm::Slots slots{};
  slots[0] = 7;
  shm->write(1, slots, 42);
  EXPECT_EQ(shm->local_copy().count, 1u);
  EXPECT_EQ(shm->local_copy().formids[0], 7u);
  EXPECT_EQ(look_at(name), before) << "nothing of ours reached their block";
  clear(name);
}

TEST(ForeignBlocks, TheMumbleLinkWriterReportsARefusalOnceAndAttachesWhenTheBlockIsUsable) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a block to another user needs root";
  ScopedBlockName name(mumble_link_object_name());
  prepare(name, {.mode = 0666, .foreign = true});
  const Seen before = look_at(name);

  std::vector<std::string> reports;
  MumbleLinkWriter writer(name);
  writer.on_refusal([&](const std::string& refusal) { reports.push_back(refusal); });
  writer.open("Wyndhaven Realm", "bridge");
  const LinkVectors at_rest;
  auto update_until = [&](std::uint32_t tick) {
    while (writer.local_block().tick < tick) writer.update(at_rest, at_rest);
  };
  update_until(350);  // three re-checks
  EXPECT_EQ(writer.attachment(), MumbleLinkWriter::Attachment::detached_closed);
  EXPECT_EQ(reports, std::vector<std::string>{name.str() + " is owned by uid 65534, not by uid " + me()});
  EXPECT_EQ(look_at(name), before) << "their block was never written";

  // Cut short by its owner instead: a new reason, said once more.
  clear(name);
  prepare(name, {.size = 100});
  update_until(550);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], name.str() + " holds 100 bytes, " + std::to_string(link_size) + " needed");

  // A Mumble client of ours makes a proper one: the writer attaches at the next re-check.
  clear(name);
  auto mumble = SharedMemory::create_or_open(name, link_size);
  std::memset(mumble.data(), 0, link_size);
  update_until(600);
  EXPECT_EQ(writer.attachment(), MumbleLinkWriter::Attachment::attached_active);
  EXPECT_EQ(reports.size(), 2u);
}

// Runs `body` in a child process as other_uid and returns what it wrote to its pipe.
std::string as_other_user(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string answer = (::setgid(other_uid) == 0 && ::setuid(other_uid) == 0) ? body() : "setuid failed";
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

TEST(ForeignBlocks, APlayerWhoCannotEvenOpenAnotherUsersBlockStillGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "playing a second user needs root";
  // Root's private blocks under the names the other user's bridge would use.
  const std::string overlay = "/VornaVoiceOverlay.test." + std::to_string(::getpid());
  const std::string link = "/MumbleLink.test." + std::to_string(::getpid());
  prepare(overlay, {.size = 88});
  prepare(link, {});

  const auto answer = as_other_user([&] {
    std::string said;
    try {
      SharedMemory::create_or_open(overlay, 88);
      said += "overlay mapped";
    } catch (const SharedMemoryRefused& refused) {
      said += refused.what();
    } catch (const std::exception& error) {
      said += std::string("failed: ") + error.what();
    }
    said += " | " + SharedMemory::open_existing(link, link_size).refusal;
    return said;
  });
  const auto denied = std::system_category().message(EACCES);
  EXPECT_EQ(answer, overlay + " can't be opened: " + denied + " | " + link + " can't be opened: " + denied);
  clear(overlay);
  clear(link);
}

}  // namespace
}  // namespace vorna::shared_blocks
