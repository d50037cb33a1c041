// GET /audio/players and POST /audio/player: how loud the player wants each other player, by
// name. A change holds at once (the next voice packet of that player carries it into the mix)
// and is written to players.json, so it holds after a restart too.

#include <algorithm>
#include <mutex>
#include <string>

#include "http_api/handlers.h"
#include "http_api/responses.h"
#include "persist/player_volumes.h"

namespace vorna::http_api {
namespace {

const std::string too_many_player_volumes =
    "at most " + std::to_string(state::max_player_volumes) + " players may have a volume of their own";

Response volume_response(std::string_view name, state::PlayerVolume volume) {
  json::Writer writer;
  writer.begin_object().member("name", name).member("volume", volume.volume).member("muted", volume.muted).end_object();
  return json_response(std::move(writer).text());
}

// Writes what the roster holds now. One write at a time, each taking the roster's latest
// state, so two changes made at once never leave the older one in the file.
std::optional<std::string> save_volumes(const state::Roster& roster) {
  static std::mutex one_writer;
  std::lock_guard lock(one_writer);
  persist::SavedVolumes saved;
  for (const auto& [name, volume] : roster.volumes()) {
    saved.by_name.emplace(name, persist::SavedVolume{volume.volume, volume.muted});
  }
  return persist::save_player_volumes(saved);
}

}  // namespace

Response get_player_volumes(const state::Roster& roster) {
  json::Writer writer;
  writer.begin_object().key("players").begin_object();
  for (const auto& [name, volume] : roster.volumes()) {
    writer.key(name).begin_object().member("volume", volume.volume).member("muted", volume.muted).end_object();
  }
  writer.end_object().end_object();
  return json_response(std::move(writer).text());
}

Response post_player_volume(state::Roster& roster, const PlayerVolumeBody& body) {
  if (body.name.empty()) return refusal("name required");
  state::PlayerVolume volume = roster.volume_of(body.name);
  if (body.volume) volume.volume = std::clamp(*body.volume, 0.0f, state::PlayerVolume::max_volume);
  if (body.muted) volume.muted = *body.muted;
  if (!roster.set_volume(body.name, volume)) {
    return text_response(http::status::unprocessable_entity, too_many_player_volumes);
  }
  // The player sees whether the choice was kept: a failed write is a 500 with the reason,
  // though the volume holds until the bridge stops.
  if (auto failure = save_volumes(roster)) return text_response(http::status::internal_server_error, *failure);
  return volume_response(body.name, volume);
}

}  // namespace vorna::http_api
