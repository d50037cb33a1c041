#pragma once
// The roster's volumes in players.json: restored at start-up, written when the player changes
// one (POST /audio/player, on the files thread) and when one changes by itself (a volume kept by
// a name became its person's when they were seen, or a label followed a new name), so that
// after a restart it still belongs to that person and not to whoever takes the name.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "state/roster.h"

namespace vorna::state {

class PlayerVolumeFile {
 public:
  // Reads players.json into the roster (a file that is not read is logged by the reader).
  void restore(Roster& roster);
  // Writes what the roster holds now. One write at a time, each taking the roster's latest
  // state, so two changes made at once never leave the older one in the file. nullopt on
  // success, else the warning that was logged.
  std::optional<std::string> save(const Roster& roster);
  // Whether the roster's volumes changed since they were last read or written.
  bool behind(const Roster& roster) const { return roster.volumes_revision() != saved_revision_.load(); }

 private:
  std::mutex one_writer_;
  std::atomic<std::uint64_t> saved_revision_{0};
};

}  // namespace vorna::state
