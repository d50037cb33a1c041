// GET /audio/speakers: each other player the mix holds (their jitter buffer, where they stand,
// what the mix applies), then every connected player the bridge knows, talking or not; for
// both, whether the player hears them now and, if not, why.

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// A speaker as the mix holds them; player is null for a session the server never named.
void write_speaker(json::Writer& writer, const audio::SpeakerSnapshot& speaker, const state::Roster::Player* player,
                   const std::optional<state::ListenerPos>& listener, const Hearing& everyone) {
  const auto rounded = [](double ms) { return std::round(ms * 10.0) / 10.0; };
  const auto place = place_of(listener, speaker.position);
  writer.begin_object()
      .member("session", speaker.session)
      .member("name", player ? std::optional<std::string_view>(player->name) : std::nullopt)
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

// A connected player; speaker is null unless the mix holds them.
void write_player(json::Writer& writer, const state::Roster::Player& player, const audio::SpeakerSnapshot* speaker,
                  std::uint64_t own_cell, const Hearing& everyone) {
  Hearing hearing = everyone;
  hearing.silenced = player.volume.silenced();
  if (speaker) {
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
      .member("cell", player.cell ? std::optional<std::string_view>(player.cell->text()) : std::nullopt)
      .member("talking", hearing.talking);
  write_hearing(writer, hearing);
  writer.end_object();
}

// What one player's entry takes beyond their name and cell, generously: the answer's text is
// reserved at once instead of growing (and being copied) step by step through megabytes.
constexpr std::size_t player_entry_bytes = 320;
constexpr std::size_t speaker_entry_bytes = 1024;

}  // namespace

Response get_audio_speakers(const audio::MixerSlot& mixer_slot, const state::Roster& roster,
                            const state::PlayerPosition& position, const SettingsRecord& settings_record,
                            const std::string& own_name) {
  const auto mixer = mixer_slot->get();
  const auto speakers = mixer ? mixer->speakers() : std::vector<audio::SpeakerSnapshot>();
  const std::vector<state::Roster::Player> players = roster.players();
  const std::optional<state::ListenerPos> listener = position.listener();
  const std::uint64_t own_cell = position.cell().key();
  const state::AudioSettings settings = settings_record.get();

  Hearing everyone;
  everyone.output_muted = settings.mute_output;
  everyone.gate_closed = !settings.output_gate_open;

  // The mix holds at most 64 speakers: each finds their player, and each player their speaker,
  // through the speakers' sessions in order.
  std::vector<std::pair<std::uint32_t, std::size_t>> speaker_at;  // session, index in speakers
  for (std::size_t i = 0; i < speakers.size(); ++i) speaker_at.emplace_back(speakers[i].session, i);
  std::sort(speaker_at.begin(), speaker_at.end());
  const auto speaker_index = [&](std::uint32_t session) -> std::optional<std::size_t> {
    const auto found = std::lower_bound(speaker_at.begin(), speaker_at.end(), std::pair(session, std::size_t{0}));
    if (found == speaker_at.end() || found->first != session) return std::nullopt;
    return found->second;
  };
  std::vector<const state::Roster::Player*> player_of_speaker(speakers.size(), nullptr);
  // Everyone connected but ourselves, so that players who say nothing stay in view; sorted by
  // name without moving the players themselves.
  std::vector<const state::Roster::Player*> listed;
  listed.reserve(players.size());
  std::size_t text_bytes = speakers.size() * speaker_entry_bytes + 64;
  for (const state::Roster::Player& player : players) {
    if (const auto index = speaker_index(player.session)) player_of_speaker[*index] = &player;
    if (player.name == own_name) continue;
    listed.push_back(&player);
    text_bytes += player_entry_bytes + player.name.size() + (player.cell ? player.cell->text().size() : 0);
  }
  std::sort(listed.begin(), listed.end(), [](const auto* a, const auto* b) {
    const int order = a->name.compare(b->name);
    return order != 0 ? order < 0 : a->session < b->session;
  });

  // The members in their documented order: "speakers", then "players". Each entry is written
  // by a writer of its own and appended to the reserved text.
  std::string text;
  text.reserve(text_bytes);
  json::Writer speakers_array;
  speakers_array.begin_array();
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    write_speaker(speakers_array, speakers[i], player_of_speaker[i], listener, everyone);
  }
  speakers_array.end_array();
  text += R"({"speakers":)";
  text += speakers_array.text();
  text += R"(,"players":[)";
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const state::Roster::Player& player = *listed[i];
    const auto index = speaker_index(player.session);
    json::Writer entry;
    write_player(entry, player, index ? &speakers[*index] : nullptr, own_cell, everyone);
    if (i > 0) text += ',';
    text += entry.text();
  }
  text += "]}";
  return json_response(std::move(text));
}

}  // namespace vorna::http_api
