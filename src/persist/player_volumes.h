#pragma once
// How loud the player wants each other player, kept by name in players.json beside voice.json
// (voice.json keeps its own keys and form, which other tools read):
//   {
//     "players": {
//       "Bob": {"volume": 0.5, "muted": false}
//     }
//   }
// Read and written like voice.json: a missing, unreadable, malformed or oversized file reads
// as "nothing saved" and is left as it is; a write replaces the file atomically and a failure
// is logged (target persist) and its text returned.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::persist {

struct SavedVolume {
  float volume = 1.0f;  // 0 ... 2
  bool muted = false;
  friend bool operator==(const SavedVolume&, const SavedVolume&) = default;
};
struct SavedPerson {
  std::string name;
  SavedVolume volume;
  friend bool operator==(const SavedPerson&, const SavedPerson&) = default;
};
struct SavedVolumes {
  std::map<std::string, SavedVolume> by_name;
  std::map<std::string, SavedPerson> by_certificate;
  friend bool operator==(const SavedVolumes&, const SavedVolumes&) = default;
};

// Beside voice.json; nullopt when neither APPDATA nor HOME is set.
std::optional<std::filesystem::path> player_volumes_path();

// A thousand names of up to 1 KiB each, with room to spare.
inline constexpr std::size_t max_player_volumes_file_bytes = 4 * 1024 * 1024;

// The saved volumes, and why a players.json that is there was left unread (empty otherwise).
struct LoadedVolumes {
  SavedVolumes volumes;
  std::string ignored_because;
};
LoadedVolumes load_player_volumes();

// nullopt on success and when there is no location; otherwise the warning that was logged.
std::optional<std::string> save_player_volumes(const SavedVolumes& volumes);

// The format on its own. parse: anything but the form above (a volume that is not a finite
// number, a duplicate name, trailing text) gives nothing at all; volumes are clamped to 0 ... 2.
// serialize: pretty JSON, two-space indent; throws json::WriteError for a name that isn't UTF-8.
SavedVolumes parse_player_volumes(std::string_view text);
std::string serialize_player_volumes(const SavedVolumes& volumes);

}  // namespace vorna::persist
