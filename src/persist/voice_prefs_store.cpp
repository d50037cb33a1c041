/*
 * Finds the preferences file and connects the JSON format to the shared file routines. Each load
 * or save works out the path afresh, and without one a load gives empty preferences and a save
 * does nothing. No state is held between calls.
 */
#include <string>

#include "logging/log_texts.h"
#include "persist/environment.h"
#include "persist/settings_file.h"
#include "persist/small_file.h"
#include "persist/start_up_read.h"
#include "persist/voice_prefs.h"

namespace vorna::persist {
namespace {

constexpr const char* file_name = "voice.json";
constexpr const char* folder_name = "wyndhaven";

}  // namespace

std::optional<std::filesystem::path> prefs_path() {
  // Taken as they are: an empty APPDATA means a folder relative to the working directory.
  if (auto appdata = environment_path("APPDATA")) return *appdata / folder_name / file_name;
  // HOME is consulted only when APPDATA is not set.
  if (auto home = environment_path("HOME")) return *home / ".config" / folder_name / file_name;
  return std::nullopt;
}

LoadedPrefs load_prefs_telling_why() {
  const auto path = prefs_path();
  if (!path) return {};
  auto [prefs, ignored_because] =
      read_at_start_up<VoicePrefs>(*path, max_prefs_file_bytes, parse_prefs_telling_why,
                                   {logging::texts::prefs_file_kept_aside, logging::texts::prefs_file_not_kept_aside});
  return {std::move(prefs), std::move(ignored_because)};
}

VoicePrefs load_prefs() {
  const auto path = prefs_path();
  if (!path) return {};
  const SmallFile file = read_small_file(*path, max_prefs_file_bytes);
  // A missing, refused or oversized file ends here as empty preferences; the reason is dropped.
  if (file.state != SmallFile::State::read) return {};
  return parse_prefs(file.bytes);
}

std::optional<std::string> save_prefs(const VoicePrefs& prefs) {
  const auto path = prefs_path();
  if (!path) return std::nullopt;
  // Passed as a callable, so serialize_prefs, which throws on a device name that isn't valid
  // UTF-8, is run by save_settings_file and not before it.
  return save_settings_file(*path, [&] { return serialize_prefs(prefs); },
                            {logging::texts::prefs_serialize_failed, logging::texts::prefs_write_failed});
}

std::optional<std::string> persist_current_devices(std::optional<std::string> input_device,
                                                   std::optional<std::string> output_device) {
  // save_prefs writes all six fields, so the gains and mutes have to be read back first or they
  // would be overwritten with null.
  VoicePrefs prefs = load_prefs();
  prefs.input = std::move(input_device);
  prefs.output = std::move(output_device);
  return save_prefs(prefs);
}

}  // namespace vorna::persist
