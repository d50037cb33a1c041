#include <string>

#include <fmt/format.h>

#include "json/writer.h"
#include "logging/log.h"
#include "logging/log_texts.h"
#include "persist/atomic_file.h"
#include "persist/environment.h"
#include "persist/small_file.h"
#include "persist/voice_prefs.h"

namespace vorna::persist {
namespace {

constexpr const char* file_name = "voice.json";
constexpr const char* folder_name = "wyndhaven";

// The wording a failed write has always been logged with: the system's text and number.
std::string describe(const std::error_code& error) {
  return fmt::format(logging::texts::os_error, system_error_text(error), error.value());
}

std::optional<std::string> warn(std::string text) {
  logging::get(logging::Target::persist).warn(logging::texts::prefs_not_saved, text);
  return text;
}

}  // namespace

std::optional<std::filesystem::path> prefs_path() {
  // Taken as they are: an empty APPDATA means a folder relative to the working directory.
  if (auto appdata = environment_path("APPDATA")) return *appdata / folder_name / file_name;
  if (auto home = environment_path("HOME")) return *home / ".config" / folder_name / file_name;
  return std::nullopt;
}

LoadedPrefs load_prefs_telling_why() {
  const auto path = prefs_path();
  if (!path) return {};
  SmallFile file = read_small_file(*path, max_prefs_file_bytes);
  if (!file.bytes) return {{}, std::move(file.refusal)};
  return {parse_prefs(*file.bytes), {}};
}

VoicePrefs load_prefs() { return load_prefs_telling_why().prefs; }

std::optional<std::string> save_prefs(const VoicePrefs& prefs) {
  const auto path = prefs_path();
  if (!path) return std::nullopt;

  // A folder we can't create shows up as the write's own error just below.
  std::error_code ignored;
  std::filesystem::create_directories(path->parent_path(), ignored);

  std::string text;
  try {
    text = serialize_prefs(prefs);
  } catch (const json::WriteError& error) {
    return warn(fmt::format(logging::texts::prefs_serialize_failed, error.what()));
  }
  if (const std::error_code error = replace_file_atomically(*path, text)) {
    return warn(fmt::format(logging::texts::prefs_write_failed, describe(error)));
  }
  return std::nullopt;
}

std::optional<std::string> persist_current_devices(std::optional<std::string> input_device,
                                                   std::optional<std::string> output_device) {
  VoicePrefs prefs = load_prefs();
  prefs.input = std::move(input_device);
  prefs.output = std::move(output_device);
  return save_prefs(prefs);
}

}  // namespace vorna::persist
