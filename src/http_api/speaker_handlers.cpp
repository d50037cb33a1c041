// GET /audio/speakers: each other player the mix holds (their jitter buffer, where they stand,
// what the mix applies), then every connected player the bridge knows, talking or not; for
// both, whether the player hears them now and, if not, why.

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "audio/receive/mixer.h"
#include "http_api/handlers.h"
#include "http_api/responses.h"

namespace vorna::http_api {
namespace {

// Where a speaker stands as the listener sees it; unknown while either position is.
std::optional<audio::SpeakerPlace> place_of(const std::optional<state::ListenerPos>& listener,
                                            const std::optional<audio::SpeakerPosition>& speaker) {
  if (!listener || !speaker) return std::nullopt;
  return audio::place_of(audio::ListenerView::facing(listener->x, listener->y, listener->z, listener->yaw), *speaker);
}

std::string_view range_source_text(state::RangeSource source) {
  switch (source) {
    case state::RangeSource::announced:
      return "announced";
    case state::RangeSource::set:
      return "set";
    case state::RangeSource::none:
      break;
  }
  return "default";
}

// Everything that can keep a player from being heard, in the order the answer names them:
// what the player did about this one first, then what silences everyone, then where they are.
struct Hearing {
  bool silenced = false;      // muted (or turned to 0) by the player
  bool output_muted = false;  // the player's output mute
  bool gate_closed = false;   // the game's output gate
  bool other_cell = false;
  bool beyond_range = false;
  bool talking = false;

  std::optional<std::string_view> not_heard_because() const {
    if (silenced) return "muted by the player";
    if (output_muted) return "output muted";
    if (gate_closed) return "gate closed";
    if (other_cell) return "another cell";
    if (beyond_range) return "beyond range";
    if (!talking) return "not talking";
    return std::nullopt;
  }
};

void write_hearing(json::Writer& writer, const Hearing& hearing) {
  const auto reason = hearing.not_heard_because();
  writer.member("heard", !reason).member("not_heard_because", reason);
}

}  // namespace

Response get_audio_speakers(const audio::MixerSlot& mixer_slot, const state::Roster& roster,
                            const state::PlayerPosition& position, const SettingsRecord& settings_record,
                            const std::string& own_name) {
  const auto mixer = mixer_slot->get();
  const auto speakers = mixer ? mixer->speakers() : std::vector<audio::SpeakerSnapshot>();
  std::vector<state::Roster::Player> players = roster.players();
  std::map<std::uint32_t, const state::Roster::Player*> by_session;
  for (const auto& player : players) by_session.emplace(player.session, &player);
  const std::optional<state::ListenerPos> listener = position.listener();
  const std::uint64_t own_cell = position.cell().key();
  const state::AudioSettings settings = settings_record.get();
  const auto rounded = [](double ms) { return std::round(ms * 10.0) / 10.0; };

  Hearing everyone;
  everyone.output_muted = settings.mute_output;
  everyone.gate_closed = !settings.output_gate_open;

  json::Writer writer;
  writer.begin_object().key("speakers").begin_array();
  for (const audio::SpeakerSnapshot& speaker : speakers) {
    const auto found = by_session.find(speaker.session);
    const state::Roster::Player* player = found != by_session.end() ? found->second : nullptr;
    const auto place = place_of(listener, speaker.position);
    writer.begin_object()
        .member("session", speaker.session)
        .member("name", player ? std::optional(player->name) : std::nullopt)
        .member("playing", speaker.playing())
        .member("priming", speaker.priming())
        .member("depth_ms", rounded(speaker.depth_ms))
        .member("target_ms", rounded(speaker.target_ms))
        .member("concealed", speaker.concealed)
        .member("late_dropped", speaker.late_dropped)
        .member("reordered", speaker.reordered)
        .member("backlog_removed_ms", rounded(speaker.backlog_removed_ms))
        .member("underruns", speaker.underruns)
        .member("gain_left", speaker.gain.left)
        .member("gain_right", speaker.gain.right)
        .member("range_units", speaker.range.value_or(state::default_voice_range));
    if (speaker.position) {
      writer.key("position")
          .begin_object()
          .member("x", speaker.position->x)
          .member("y", speaker.position->y)
          .member("z", speaker.position->z)
          .end_object();
    } else {
      writer.key("position").null();
    }
    const state::PlayerVolume volume = player ? player->volume : state::PlayerVolume{};
    Hearing hearing = everyone;
    hearing.silenced = volume.silenced();
    hearing.other_cell = speaker.other_cell;
    hearing.beyond_range = speaker.beyond_range;
    hearing.talking = speaker.playing();
    writer.member("distance", place ? std::optional(place->distance) : std::nullopt)
        .member("right", place ? std::optional(place->right) : std::nullopt)
        .member("ahead", place ? std::optional(place->ahead) : std::nullopt)
        .member("volume", volume.volume)
        .member("muted", volume.muted)
        .member("range_source", range_source_text(player ? player->range_source : state::RangeSource::none));
    write_hearing(writer, hearing);
    writer.end_object();
  }
  writer.end_array();

  // Everyone connected, so that players who say nothing stay in view.
  std::erase_if(players, [&](const auto& player) { return player.name == own_name; });
  std::sort(players.begin(), players.end(), [](const auto& a, const auto& b) {
    return a.name != b.name ? a.name < b.name : a.session < b.session;
  });
  writer.key("players").begin_array();
  for (const state::Roster::Player& player : players) {
    const auto speaker = std::find_if(speakers.begin(), speakers.end(),
                                      [&](const auto& s) { return s.session == player.session; });
    Hearing hearing = everyone;
    hearing.silenced = player.volume.silenced();
    if (speaker != speakers.end()) {
      hearing.other_cell = speaker->other_cell;
      hearing.beyond_range = speaker->beyond_range;
      hearing.talking = speaker->playing();
    } else {
      hearing.other_cell = player.cell && state::in_other_cell(player.cell->key(), own_cell);
    }
    writer.begin_object()
        .member("session", player.session)
        .member("name", player.name)
        .member("volume", player.volume.volume)
        .member("muted", player.volume.muted)
        .member("range_units", player.range.value_or(state::default_voice_range))
        .member("range_source", range_source_text(player.range_source))
        .member("cell", player.cell ? std::optional(player.cell->text()) : std::nullopt)
        .member("talking", hearing.talking);
    write_hearing(writer, hearing);
    writer.end_object();
  }
  writer.end_array().end_object();
  return json_response(std::move(writer).text());
}

}  // namespace vorna::http_api
