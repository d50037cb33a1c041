#pragma once
// The player's audio preferences, kept in voice.json in a per-user folder:
//   %APPDATA%/wyndhaven/voice.json, else $HOME/.config/wyndhaven/voice.json.
//
// Reading never fails: a missing, unreadable or malformed file reads as "nothing saved", and
// so does one that is no regular file (a FIFO, a folder, a link to a device) or is larger
// than max_prefs_file_bytes; such a file is left as it is.
// Writing goes through a temporary file renamed over voice.json, so a crash leaves the old
// file or the new one, never half of one. A failed write is logged (log target persist)
// and its text returned, so the save endpoint can tell the player.
//
// Nothing is cached: every load reads the file again.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::persist {

struct VoicePrefs {
  std::optional<std::string> input{};   // device names, exactly as the audio layer lists them
  std::optional<std::string> output{};
  std::optional<float> gain_input{};
  std::optional<float> gain_output{};
  std::optional<bool> hard_mute{};
  std::optional<bool> mute_output{};

  bool operator==(const VoicePrefs&) const = default;
};

// Where voice.json lives; nullopt when neither APPDATA nor HOME is set.
std::optional<std::filesystem::path> prefs_path();

// The most of voice.json that is read; the file as written is a few hundred bytes.
inline constexpr std::size_t max_prefs_file_bytes = 64 * 1024;

// The saved preferences; every field absent when there are none or the file is broken.
// Logs nothing.
VoicePrefs load_prefs();

// load_prefs, telling also why a voice.json that is there was left unread ("a FIFO, not a
// regular file", "70000 bytes, more than 65536"; empty otherwise), for start-up to say once.
// A file that is read but malformed has no reason: it is what "nothing saved" always meant.
struct LoadedPrefs {
  VoicePrefs prefs;
  std::string ignored_because;
};
LoadedPrefs load_prefs_telling_why();

// Writes every field (absent ones as null). nullopt on success, and also when there is no
// location (nothing to do); otherwise the warning that was logged, e.g.
// "[persist] no se pudo guardar voice.json: Not a directory (os error 20)".
std::optional<std::string> save_prefs(const VoicePrefs& prefs);

// After a device switch: keep the saved gains and mutes, store the devices now in use
// (absent = that side isn't running, saved as null). Same result as save_prefs.
std::optional<std::string> persist_current_devices(std::optional<std::string> input_device,
                                                   std::optional<std::string> output_device);

// The file format on its own, for tests and fuzzing.
// parse_prefs: a JSON object with any of the six keys (others ignored) or an array of the
// six values in order; anything else (duplicate key, wrong type, trailing text, invalid
// UTF-8) gives an empty record.
VoicePrefs parse_prefs(std::string_view text);
// serialize_prefs: pretty JSON, two-space indent, all six keys, no final newline.
// Throws json::WriteError when a device name isn't valid UTF-8.
std::string serialize_prefs(const VoicePrefs& prefs);

}  // namespace vorna::persist
