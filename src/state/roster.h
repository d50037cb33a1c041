#pragma once
// Who the other players are, as far as this bridge knows: the user name behind each Mumble
// session id (from the server's UserState and UserRemove), the voice range and cell each
// name announced (other bridges' "SDR:", "CELL:" and, on a server with a voice grid, "SQUARE:"
// texts; the game may set a range too), the certificate each user showed and the channel they
// are in, and the volume the player gave each of them (turned down, up or muted on this bridge
// only; volume_book.h: kept for the person, by their certificate, not for the name).
// Ranges are kept by name, so they survive the speaker's reconnect and ours. A cell and a square
// say where someone is: they go when the last session of the name leaves, so a newcomer who
// takes the name starts with none (across our own reconnect they wait for the server's new list).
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
// 1000 players have a volume of their own. A volume is the player's choice: it is never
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
#include "state/volume_book.h"

namespace vorna::state {

inline constexpr std::size_t max_name_bytes = 1024;
inline constexpr std::size_t max_users = 4096;
inline constexpr std::size_t max_absent_names = 256;

// Where a speaker's range comes from: that player's bridge announced it, the game set it for
// the name, or nothing is known and the default applies. An announcement replaces a set range.
enum class RangeSource { none, set, announced };

class Roster {
 public:
  // A new connection to the server: the session ids of the last one mean nothing any more (the
  // server lists every user again). Ranges, cells and squares stay, kept by name, until
  // users_listed().
  void new_connection();
  // The server has listed the users of the new connection (ServerSync): the cells and squares
  // of names nobody connected holds any more go.
  void users_listed();
  // A UserState with a name: a user came in or was renamed. A new session id beyond max_users
  // is not tracked (returns false): that user stays unknown, like one the server never named.
  bool set_name(std::uint32_t session, std::string_view name);
  // A UserState with the hash of the user's certificate (as the server reports it; one that is
  // not 1 ... 128 hex digits counts as none), for a session already named. Returns true when the
  // player's volumes changed (one kept by the name became the person's, or a label followed a
  // new name): worth saving.
  bool set_certificate(std::uint32_t session, std::string_view reported_hash);
  // A UserState with a channel: where the user is now.
  void set_channel(std::uint32_t session, std::uint32_t channel);
  // A UserRemove.
  void remove_user(std::uint32_t session);

  // Announcements are stored under the sender's name. One from a session with no name yet is
  // dropped (returns false); its sender repeats it within seconds.
  bool announce_range(std::uint32_t session, float range);
  bool announce_cell(std::uint32_t session, CellId cell);
  bool announce_square(std::uint32_t session, GridSquare square);
  // A range the game sets for a name, whether or not that player is connected.
  void set_range(std::string_view name, float range);
  // The player's volume for the user connected under `name` (for their certificate when they
  // showed one), or for the name while nobody connected has it; the default (1, not muted)
  // forgets it. False, with nothing changed, for a new entry once max_player_volumes are kept.
  bool set_volume(std::string_view name, PlayerVolume volume);
  PlayerVolume volume_of(std::string_view name) const;
  // The volumes as kept, to save them, and to restore what was saved.
  struct SavedVolumes {
    VolumeBook::ByName by_name;
    VolumeBook::ByCertificate by_certificate;
  };
  SavedVolumes saved_volumes() const;
  void restore_volumes(const SavedVolumes& saved);
  // Goes up with every change of the volumes kept (from the API, or a name's volume becoming
  // its person's): whoever saves them compares it with what it saved last.
  std::uint64_t volumes_revision() const;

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

  // Every connected session that announced a square, with the channel it is in (when known).
  struct SessionSquare {
    std::uint32_t session = 0;
    GridSquare square;
    std::optional<std::uint32_t> channel;
  };
  std::vector<SessionSquare> squares() const;
  // Goes up whenever squares() may have changed: whoever keeps a copy knows when to look again.
  std::uint64_t squares_revision() const;
  // The connected sessions in `channel`.
  std::vector<std::uint32_t> sessions_in(std::uint32_t channel) const;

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
  // The players with a volume of their own, by the name they go by: a connected user's name,
  // else a certificate's label or the name a volume is kept by (a name someone connected goes
  // by shows that user's volume only; of two absent people with one label, either).
  std::map<std::string, PlayerVolume> volumes() const;

 private:
  // What is known of one name. An entry exists while a session has the name or while it holds a
  // range (or, between our reconnect and the server's list, a cell or a square).
  struct Facts {
    std::optional<float> range;
    bool range_announced = false;
    std::optional<CellId> cell;
    std::optional<GridSquare> square;
    std::uint32_t sessions = 0;    // connected session ids with this name
    std::uint64_t touched = 0;     // when last written or left: the oldest absent name goes first

    // An absent name, which may be forgotten to make room.
    bool forgettable() const { return sessions == 0; }
    bool empty() const { return sessions == 0 && !range && !cell && !square; }
  };
  using FactsTable = std::map<std::string, Facts, std::less<>>;
  struct Session {
    FactsTable::iterator facts;
    std::string certificate;  // lower-case hex; empty: none shown
    std::optional<std::uint32_t> channel;
  };

  // Changes the facts of a connected session's name; false for a session we can't name.
  template <class Change>
  bool announce(std::uint32_t session, Change change);
  FactsTable::iterator attach(std::string_view name);
  // A session lets go of its name. The last one to leave takes the name's cell and square with
  // it, unless we are the ones who left (our reconnect).
  void detach(FactsTable::iterator entry, bool left = true);
  // The connected session going by `name` (the one with a certificate first), if any.
  const Session* connected_as(std::string_view name) const;
  FactsTable::iterator absent_entry(std::string_view name);
  void touch(Facts& facts) { facts.touched = ++changes_; }
  void forget_oldest_absent();

  mutable std::mutex mutex_;
  std::map<std::uint32_t, Session> sessions_;  // Mumble session id -> its name's facts, ...
  FactsTable facts_;                           // user name -> range, cell, square
  VolumeBook volumes_;
  std::size_t absent_ = 0;  // entries of facts_ that are forgettable()
  std::uint64_t changes_ = 0;
  std::uint64_t volumes_revision_ = 0;
  std::uint64_t squares_revision_ = 0;
};

}  // namespace vorna::state
