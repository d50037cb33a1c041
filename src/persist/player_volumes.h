#pragma once
// How loud the player wants each other player, kept in players.json beside voice.json
// (voice.json keeps its own keys and form, which other tools read):
//   {
//     "players": {
//       "Bob": {"volume": 0.5, "muted": false}
//     },
//     "certificates": {
//       "0123456789abcdef0123456789abcdef01234567": {"name": "mallory", "volume": 0.0, "muted": true}
//     }
//   }
// "players" holds choices made for a name, as every version has written them; "certificates"
// holds choices bound to a person, by the hash of the certificate the Mumble server reports for
// them, so they follow that person whatever name they take; "name" there is only a label (the
// name they had when the choice was made). Either member may be missing.
//
// Start-up reads the file once (load_player_volumes); POST /audio/player writes it whole
// (save_player_volumes), atomically, and a failure is logged (target persist) and its text
// returned. Both run on the caller's thread.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "persist/parsed.h"

namespace vorna::persist {

struct SavedVolume {
  float volume = 1.0f;  // 0 ... 2
  bool muted = false;
  friend bool operator==(const SavedVolume&, const SavedVolume&) = default;
};

struct SavedPerson {
  std::string name{};  // a label; several certificates may carry the same one
  SavedVolume volume{};
  friend bool operator==(const SavedPerson&, const SavedPerson&) = default;
};

struct SavedVolumes {
  std::map<std::string, SavedVolume> by_name{};         // "players"
  std::map<std::string, SavedPerson> by_certificate{};  // "certificates", keyed by lowercase hex hash
  friend bool operator==(const SavedVolumes&, const SavedVolumes&) = default;
};

// Beside voice.json; nullopt when neither APPDATA nor HOME is set.
std::optional<std::filesystem::path> player_volumes_path();

// A thousand names of up to 1 KiB each, with room to spare.
inline constexpr std::size_t max_player_volumes_file_bytes = 4 * 1024 * 1024;

// A certificate hash as it is kept: 1 to max_certificate_hash_digits hex digits, in lowercase.
// murmurd reports a SHA-1 (40 digits); the bound leaves room for longer hashes and stops a
// server from making us keep kilobytes per user.
inline constexpr std::size_t max_certificate_hash_digits = 128;
// The kept form of a hash the server reported or the file holds; nullopt when it is not one.
std::optional<std::string> normalized_certificate_hash(std::string_view hash);

// The start-up read. On the way it removes the temporary files of saves that were cut short,
// and moves a players.json that can't be used (not JSON, not of the form above, too large, or
// one we may not open) aside to players.json.unreadable-<UTC time>, saying so in the log, so
// the next save does not destroy it. Something there that is no regular file (a FIFO, a
// folder, a device) is left where it is, and ignored_because says why, for the caller to warn;
// it is empty otherwise.
struct LoadedVolumes {
  SavedVolumes volumes;
  std::string ignored_because;
};
LoadedVolumes load_player_volumes();

// nullopt on success and when there is no location; otherwise the warning that was logged.
std::optional<std::string> save_player_volumes(const SavedVolumes& volumes);

// The format on its own. parse reads in time linear in the text's length; it refuses the whole
// text for anything it can't read (not JSON, trailing text, a member of the wrong type, a
// volume missing, a certificate key that isn't a hash, a key twice in any object, also two
// spellings of one hash), saying why in a few words, e.g. `not JSON at byte 17` or `duplicate
// name "Bob"`. Members it doesn't know, at the top and in an entry, are skipped. Volumes are
// clamped to 0 ... 2; hashes come out in lowercase.
// serialize: pretty JSON, two-space indent, "players" always and "certificates" only when
// there are some, so a file of only names stays as older versions wrote it; throws
// json::WriteError for a name that isn't UTF-8.
Parsed<SavedVolumes> parse_player_volumes(std::string_view text);
std::string serialize_player_volumes(const SavedVolumes& volumes);

}  // namespace vorna::persist
