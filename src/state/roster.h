#pragma once
// Who the other players are, as far as this bridge knows: the user name behind each Mumble
// session id (from the server's UserState and UserRemove), and the voice range and cell each
// name announced (other bridges' "SDR:" and "CELL:" texts; the game may set a range too).
// Ranges and cells are kept by name, so they survive the speaker's reconnect and ours.
//
// Written by the Mumble session's task and the HTTP handlers, read by the received-voice path
// for every packet; one short lock guards all three tables, so a reader never sees a name
// without the range and cell that went with it.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vorna::state {

class Roster {
 public:
  // A UserState with a name: a user came in or was renamed.
  void set_name(std::uint32_t session, std::string name);
  // A UserRemove.
  void remove_user(std::uint32_t session);

  // Announcements are stored under the sender's name. One from a session with no name yet is
  // dropped (returns false); its sender repeats it within seconds.
  bool announce_range(std::uint32_t session, float range);
  bool announce_cell(std::uint32_t session, std::string cell);
  // A range the game sets for a name, whether or not that player is connected.
  void set_range(const std::string& name, float range);

  // What the mix needs to place one speaker: whether the server told us of that session at
  // all, and its announced range and cell, if any.
  struct Speaker {
    bool known = false;
    std::optional<float> range;
    std::optional<std::string> cell;
  };
  Speaker speaker(std::uint32_t session) const;

  // Copies of the tables.
  std::map<std::uint32_t, std::string> names() const;
  std::map<std::string, float> ranges() const;
  std::map<std::string, std::string> cells() const;

 private:
  const std::string* name_locked(std::uint32_t session) const;

  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::string> names_;  // Mumble session id -> user name
  std::map<std::string, float> ranges_;         // user name -> range in game units
  std::map<std::string, std::string> cells_;    // user name -> cell last announced
};

}  // namespace vorna::state
