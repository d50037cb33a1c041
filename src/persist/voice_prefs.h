#pragma once
// The player's audio preferences, kept in voice.json in a per-user folder:
//   %APPDATA%/wyndhaven/voice.json, else $HOME/.config/wyndhaven/voice.json.
//
// Reading never fails: a missing, unreadable or malformed file reads as "nothing saved", and
// so does one that is no regular file (a FIFO, a folder, a link to a device) or is larger
// than max_prefs_file_bytes. Start-up's read (load_prefs_telling_why) also moves a regular
// file it can't use out of the way of the next save (start_up_read.h); any other read leaves
// everything as it is.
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

#include "persist/parsed.h"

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
// Logs nothing and moves nothing: it runs at every connection.
VoicePrefs load_prefs();

// Start-up's read: load_prefs, and a regular voice.json that can't be used (malformed, larger
// than max_prefs_file_bytes, one we may not open) is moved aside to
// voice.json.unreadable-<UTC time> with a warning that says why and where; stale temporary
// files of earlier saves are removed. ignored_because says why something there that is no
// regular file was left where it is and unread ("a FIFO, not a regular file"; empty
// otherwise), for start-up to say once.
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
// parse_prefs telling a broken file from an empty one, with the decoder's reason, e.g.
// "duplicate field `input`".
Parsed<VoicePrefs> parse_prefs_telling_why(std::string_view text);
// serialize_prefs: pretty JSON, two-space indent, all six keys, no final newline.
// Throws json::WriteError when a device name isn't valid UTF-8.
std::string serialize_prefs(const VoicePrefs& prefs);

}  // namespace vorna::persist
