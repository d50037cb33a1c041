/*
 * Keeps the saved volumes in a file beside the one prefs_path() names: loading goes through the
 * start-up read, saving through an atomic replacement.
 */
#include "logging/log_texts.h"
#include "persist/player_volumes.h"
#include "persist/settings_file.h"
#include "persist/start_up_read.h"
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
  // Text that won't parse is moved aside and yields empty volumes with no reason; ignored_because
  // is filled only for something that is no regular file.
  auto [volumes, ignored_because] = read_at_start_up<SavedVolumes>(
      *path, max_player_volumes_file_bytes, parse_player_volumes,
      {logging::texts::player_volumes_file_kept_aside, logging::texts::player_volumes_file_not_kept_aside});
  return {std::move(volumes), std::move(ignored_because)};
}

std::optional<std::string> save_player_volumes(const SavedVolumes& volumes) {
  const auto path = player_volumes_path();
  // With no path nothing is written, and the caller gets the same nullopt as after a save.
  if (!path) return std::nullopt;
  return save_settings_file(*path, [&] { return serialize_player_volumes(volumes); },
                            {logging::texts::player_volumes_serialize_failed,
                             logging::texts::player_volumes_write_failed});
}

}  // namespace vorna::persist
