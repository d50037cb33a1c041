#include "logging/log_texts.h"
#include "persist/player_volumes.h"
#include "persist/settings_file.h"
#include "persist/small_file.h"
#include "persist/voice_prefs.h"

namespace vorna::persist {
namespace {

constexpr const char* file_name = "players.json";

}  // namespace

std::optional<std::filesystem::path> player_volumes_path() {
  const auto prefs = prefs_path();
  if (!prefs) return std::nullopt;
  return prefs->parent_path() / file_name;
}

LoadedVolumes load_player_volumes() {
  const auto path = player_volumes_path();
  if (!path) return {};
  SmallFile file = read_small_file(*path, max_player_volumes_file_bytes);
  if (!file.bytes) return {{}, std::move(file.refusal)};
  return {parse_player_volumes(*file.bytes).settings.value_or(SavedVolumes{}), {}};
}

std::optional<std::string> save_player_volumes(const SavedVolumes& volumes) {
  const auto path = player_volumes_path();
  if (!path) return std::nullopt;
  return save_settings_file(*path, [&] { return serialize_player_volumes(volumes); },
                            {logging::texts::player_volumes_serialize_failed,
                             logging::texts::player_volumes_write_failed});
}

}  // namespace vorna::persist
