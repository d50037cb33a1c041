/*
 * Loads and saves the per-player volumes as JSON in the folder that holds the voice preferences.
 * Loading goes from path to size-limited read to parse, and a text that fails any check gives
 * empty volumes. Saving hands save_settings_file a serializer and the two log texts for its
 * failures. Nothing is cached here, so each call works out the path again.
 */
#include "persist/player_volumes.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/writer.h"
#include "logging/log_texts.h"
#include "persist/settings_file.h"
#include "persist/small_file.h"
#include "persist/voice_prefs.h"

namespace vorna::persist {
namespace {

constexpr const char* file_name = "players.json";

// The whole document, or nothing when it isn't JSON or names a member twice in one object.
std::optional<nlohmann::json> parse_without_duplicates(std::string_view text) {
  // One set of names per object still open, innermost last, so "volume" may appear under both
  // "Bob" and "Ann" but not twice under "Bob".
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  const auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using event_t = nlohmann::json::parse_event_t;
    if (event == event_t::object_start) open_objects.emplace_back();
    if (event == event_t::object_end && !open_objects.empty()) open_objects.pop_back();
    const bool repeated =
        event == event_t::key && !open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second;
    if (repeated) duplicate = true;
    // True keeps every value; the repeat is only noted, and the document is dropped after parsing.
    return true;
  };
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested
  // below.
  nlohmann::json document = nlohmann::json::parse(text, watch, false);
  if (document.is_discarded() || duplicate) return std::nullopt;
  return document;
}

}  // namespace

std::optional<std::filesystem::path> player_volumes_path() {
  const auto prefs = prefs_path();
  if (!prefs) return std::nullopt;
  return prefs->parent_path() / file_name;
}

SavedVolumes parse_player_volumes(std::string_view text) {
  const auto document = parse_without_duplicates(text);
  if (!document || !document->is_object() || !document->contains("players")) return {};
  const nlohmann::json& players = document->at("players");
  if (!players.is_object()) return {};
  SavedVolumes volumes;
  for (const auto& [name, entry] : players.items()) {
    // One entry we can't read spoils the file, as it does voice.json: never half of it.
    if (!entry.is_object() || !entry.contains("volume") || !entry.contains("muted")) return {};
    const nlohmann::json& volume = entry.at("volume");
    const nlohmann::json& muted = entry.at("muted");
    if (!volume.is_number() || !muted.is_boolean()) return {};
    const double value = volume.get<double>();
    if (!std::isfinite(value)) return {};
    // Clamped while still a double, so 1e300 becomes 2.0 before the cast to float, which could not
    // hold it. -1 becomes 0.
    volumes.by_name.emplace(name, SavedVolume{static_cast<float>(std::clamp(value, 0.0, 2.0)), muted.get<bool>()});
  }
  return volumes;
}

std::string serialize_player_volumes(const SavedVolumes& volumes) {
  json::Writer writer(json::Writer::Style::pretty);
  writer.begin_object().key("players").begin_object();
  for (const auto& [name, saved] : volumes.by_name) {
    // by_name is a std::map, so names come out sorted and equal volumes give the same text.
    writer.key(name).begin_object().member("volume", saved.volume).member("muted", saved.muted).end_object();
  }
  writer.end_object().end_object();
  return std::move(writer).text();
}

LoadedVolumes load_player_volumes() {
  const auto path = player_volumes_path();
  if (!path) return {};
  SmallFile file = read_small_file(*path, max_player_volumes_file_bytes);
  // The refusal from read_small_file becomes ignored_because. A file that was read but didn't
  // parse leaves that text empty.
  if (!file.bytes) return {{}, std::move(file.refusal)};
  return {parse_player_volumes(*file.bytes), {}};
}

std::optional<std::string> save_player_volumes(const SavedVolumes& volumes) {
  const auto path = player_volumes_path();
  // Having no location counts as success, so the caller gets no warning.
  if (!path) return std::nullopt;
  return save_settings_file(*path, [&] { return serialize_player_volumes(volumes); },
                            {logging::texts::player_volumes_serialize_failed,
                             logging::texts::player_volumes_write_failed});
}

}  // namespace vorna::persist
