#pragma once
// Who the other players are, as far as this bridge knows: the user name behind each Mumble
// session id (from the server's UserState and UserRemove), the voice range and cell each
// name announced (other bridges' "SDR:", "CELL:" and, on a server with a voice grid, "SQUARE:"
// texts; the game may set a range too), and
// the volume the player gave each name (turned down, up or muted on this bridge only).
// Ranges, cells and volumes are kept by name, so they survive the speaker's reconnect and ours.
//
// Written by the Mumble session's task and the HTTP handlers, read by the received-voice path
// for every packet; one short lock guards all the tables, so a reader never sees a name
// without the range, cell and volume that went with it.
//
// Everything here comes from the server, other players or a caller of the API, so every
// size has a bound: a name holds at most 1 KiB (a longer one is cut between two characters),
// at most 4096 session ids are tracked at once, the ranges and cells of names that are
// not connected (players who left, names the game set but nobody has used yet) are kept for
// at most 256 names (beyond that the one written or left longest ago goes first), and at most
// 1000 names have a volume of their own. A volume is the player's choice: it is never
// forgotten to make room.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/audio_settings.h"
#include "state/cell_id.h"
#include "state/grid_square.h"

namespace vorna::state {

inline constexpr std::size_t max_name_bytes = 1024;
inline constexpr std::size_t max_users = 4096;
inline constexpr std::size_t max_absent_names = 256;
inline constexpr std::size_t max_player_volumes = 1000;

// Where a speaker's range comes from: that player's bridge announced it, the game set it for
// the name, or nothing is known and the default applies. An announcement replaces a set range.
enum class RangeSource { none, set, announced };

class Roster {
 public:
  // A new connection to the server: the session ids of the last one mean nothing any more (the
  // server lists every user again). Ranges and cells stay, kept by name.
  void new_connection();
  // A UserState with a name: a user came in or was renamed. A new session id beyond max_users
  // is not tracked (returns false): that user stays unknown, like one the server never named.
  bool set_name(std::uint32_t session, std::string_view name);
  // A UserRemove.
  void remove_user(std::uint32_t session);

  // Announcements are stored under the sender's name. One from a session with no name yet is
  // dropped (returns false); its sender repeats it within seconds.
  bool announce_range(std::uint32_t session, float range);
  bool announce_cell(std::uint32_t session, CellId cell);
  bool announce_square(std::uint32_t session, GridSquare square);
  // A range the game sets for a name, whether or not that player is connected.
  void set_range(std::string_view name, float range);
  // The player's volume for a name, whether or not that player is connected; the default
  // (1, not muted) forgets it. False, with nothing changed, for a new name once
  // max_player_volumes names have one.
  bool set_volume(std::string_view name, PlayerVolume volume);
  PlayerVolume volume_of(std::string_view name) const;

  // What the mix needs to place one speaker: whether the server told us of that session at
  // all, its announced range and cell key (state::cell_key), if any, and the player's volume
  // for it. No text is copied.
  struct Speaker {
    bool known = false;
    std::optional<float> range;
    std::optional<std::uint64_t> cell;
    PlayerVolume volume;
  };
  Speaker speaker(std::uint32_t session) const;

  // The connected sessions that announced a square at most `reach` squares from `centre` and
  // are not in another cell than `cell` (by the mix's own rule), never `self`: whom a talker's
  // voice must reach. Sorted by session id; beyond `limit` the farther squares are left out.
  std::vector<std::uint32_t> sessions_near(const CellId& cell, GridSquare centre, std::int64_t reach,
                                           std::size_t limit, std::uint32_t self) const;

  // One connected user, for the diagnostics.
  struct Player {
    std::uint32_t session = 0;
    std::string name;
    std::optional<float> range;
    RangeSource range_source = RangeSource::none;
    std::optional<CellId> cell;
    PlayerVolume volume;
  };
  std::vector<Player> players() const;

  // Copies of the tables.
  std::map<std::uint32_t, std::string> names() const;
  std::map<std::string, float> ranges() const;
  std::map<std::string, std::string> cells() const;
  std::map<std::string, PlayerVolume> volumes() const;  // the names with a volume of their own

 private:
  // What is known of one name. An entry exists while a session has the name or while it holds a
  // range, a cell or a volume of its own.
  struct Facts {
    std::optional<float> range;
    bool range_announced = false;
    std::optional<CellId> cell;
    std::optional<GridSquare> square;
    PlayerVolume volume;
    std::uint32_t sessions = 0;    // connected session ids with this name
    std::uint64_t touched = 0;     // when last written or left: the oldest absent name goes first

    // An absent name that may be forgotten to make room: one with a volume is kept.
    bool forgettable() const { return sessions == 0 && volume.is_default(); }
    bool empty() const { return sessions == 0 && !range && !cell && !square && volume.is_default(); }
  };
  using FactsTable = std::map<std::string, Facts, std::less<>>;

  // Changes the facts of a connected session's name; false for a session we can't name.
  template <class Change>
  bool announce(std::uint32_t session, Change change);
  FactsTable::iterator attach(std::string_view name);
  void detach(FactsTable::iterator entry, bool prune = true);
  FactsTable::iterator absent_entry(std::string_view name);
  void touch(Facts& facts) { facts.touched = ++changes_; }
  void forget_oldest_absent();

  mutable std::mutex mutex_;
  std::map<std::uint32_t, FactsTable::iterator> sessions_;  // Mumble session id -> its name's facts
  FactsTable facts_;                                         // user name -> range, cell, volume
  std::size_t absent_ = 0;  // entries of facts_ that are forgettable()
  std::size_t volumes_ = 0;  // entries of facts_ with a volume of their own
  std::uint64_t changes_ = 0;
};

}  // namespace vorna::state
