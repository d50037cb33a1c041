// Gains, mutes and the output gate; saving the preferences; devices; the microphone meter;
// the local voice range and the ranges of other players.
#include <algorithm>
#include <cmath>

#include "audio/engine/audio_engine.h"
#include "http_api/handlers.h"
#include "http_api/responses.h"
#include "persist/voice_prefs.h"

namespace vorna::http_api {

namespace asio = boost::asio;

namespace {

float clamp_gain(float gain) { return std::clamp(gain, 0.0f, 4.0f); }

// Ranges must be finite and positive (else this refusal); anything beyond the cap is stored
// as the cap.
constexpr const char* range_refusal = "range_units must be positive";
std::optional<float> accepted_range(float range_units) {
  if (!std::isfinite(range_units) || !(range_units > 0.0f)) return std::nullopt;
  return std::min(range_units, state::max_range_units);
}

Response settings_response(const state::AudioSettings& settings) {
  json::Writer writer;
  write_settings(writer, settings);
  return json_response(std::move(writer).text());
}

Response select_device_response(const std::optional<std::string>& selected, const std::optional<std::string>& error) {
  json::Writer writer;
  writer.begin_object()
      .member("ok", !error.has_value())
      .member("error", error)
      .member("selected", selected)
      .end_object();
  return json_response(std::move(writer).text());
}

Response range_response(float range_units) {
  json::Writer writer;
  writer.begin_object().member("range_units", range_units).end_object();
  return json_response(std::move(writer).text());
}

// The player's device choices (none: follow the system default). The engine holds them once a
// connection handed them over; until then (no voice connection yet, or none at all) they are
// what voice.json says, so a save or a listing never loses them.
struct DeviceChoices {
  std::optional<std::string> input, output;
};
DeviceChoices device_choices(EngineRef engine) {
  if (engine && audio_status(engine).capture_attached) return {engine->saved_input(), engine->saved_output()};
  persist::VoicePrefs saved = persist::load_prefs();
  return {std::move(saved.input), std::move(saved.output)};
}

}  // namespace

void write_settings(json::Writer& writer, const state::AudioSettings& settings) {
  writer.begin_object()
      .member("mute_input", settings.mute_input)
      .member("mute_output", settings.mute_output)
      .member("hard_mute", settings.hard_mute)
      .member("output_gate_open", settings.output_gate_open)
      .member("gain_input", settings.gain_input)
      .member("gain_output", settings.gain_output)
      .end_object();
}

audio::AudioStatus audio_status(EngineRef engine) { return engine ? engine->status() : audio::AudioStatus{};
}

Response get_audio_settings(const SettingsRecord& settings) { return settings_response(settings.get()); }

Response post_audio_settings(SettingsRecord& record, const AudioPatch& patch) {
  const state::AudioSettings updated = record.with([&](state::AudioSettings& settings) {
    if (patch.mute_input) settings.mute_input = *patch.mute_input;
    if (patch.mute_output) settings.mute_output = *patch.mute_output;
    if (patch.hard_mute) settings.hard_mute = *patch.hard_mute;
    if (patch.output_gate_open) settings.output_gate_open = *patch.output_gate_open;
    if (patch.gain_input) settings.gain_input = clamp_gain(*patch.gain_input);
    if (patch.gain_output) settings.gain_output = clamp_gain(*patch.gain_output);
    return settings;
  });
  return settings_response(updated);
}

Response post_audio_save(const SettingsRecord& record, EngineRef engine) {
  const state::AudioSettings settings = record.get();
  persist::VoicePrefs prefs;
  // The player's devices, also while one of them is away and another stands in.
  DeviceChoices choices = device_choices(engine);
  prefs.input = std::move(choices.input);
  prefs.output = std::move(choices.output);
  prefs.gain_input = settings.gain_input;
  prefs.gain_output = settings.gain_output;
  prefs.hard_mute = settings.hard_mute;
  prefs.mute_output = settings.mute_output;
  // The game shows the player whether their settings were kept, so a failed write is a 500
  // with the reason rather than a silent success.
  if (auto failure = persist::save_prefs(prefs)) {
    return text_response(http::status::internal_server_error, *failure);
  }
  return empty_response();
}

asio::awaitable<Response> get_audio_devices(EngineRef engine) {
  audio::DeviceListing listing;
  if (engine) {
    auto asking = engine->list_devices();
    listing = co_await std::move(asking);
  }
  const audio::AudioStatus status = audio_status(engine);
  // The devices the bridge records from and plays on; the system's defaults while a side
  // does not run.
  const std::optional<std::string> input_current = status.input_device ? status.input_device : listing.default_input;
  const std::optional<std::string> output_current =
      status.output_device ? status.output_device : listing.default_output;

  json::Writer writer;
  writer.begin_object().member("input_current", input_current).key("input_devices").begin_array();
  for (const auto& name : listing.inputs) writer.value(name);
  writer.end_array().member("output_current", output_current).key("output_devices").begin_array();
  for (const auto& name : listing.outputs) writer.value(name);
  const DeviceChoices choices = device_choices(engine);
  writer.end_array().member("input_choice", choices.input).member("output_choice", choices.output).end_object();
  co_return json_response(std::move(writer).text());
}

asio::awaitable<Response> post_audio_device(EngineRef engine, const SelectDeviceReq& request) {
  std::optional<std::string> name;
  if (request.name && !request.name->empty()) name = request.name;

  audio::SwitchResult result;
  const auto kind = request.kind == "input" ? audio::DeviceKind::input : audio::DeviceKind::output;
  if (request.kind != "input" && request.kind != "output") {
    result.error = "kind must be 'input' or 'output'";
  } else if (!engine) {
    result.error = audio::not_initialized_refusal(kind);
  } else {
    auto switching = engine->switch_device(kind, name);
    result = co_await std::move(switching);
  }

  if (result.selected) {
    // The choice is the player's preference from now on; a failed write is logged by persist.
    persist::persist_current_devices(engine->saved_input(), engine->saved_output());
  }
  co_return select_device_response(result.selected, result.error);
}

Response get_mic_level(EngineRef engine, const std::atomic<std::uint32_t>& mic_level) {
  // A muted microphone is measured only while someone reads the meter: this read starts it.
  if (engine) engine->meter_read();
  // A microphone that stopped delivering (its stream failed or the sound server hangs) reads
  // as silent, not as its last level.
  const bool capturing = audio_status(engine).capture_ok;
  const float level = capturing ? static_cast<float>(mic_level.load()) / 1000.0f : 0.0f;
  json::Writer writer;
  writer.begin_object().member("level", level).end_object();
  return json_response(std::move(writer).text());
}

Response get_voice_range(const base::Guarded<float>& voice_range) { return range_response(voice_range.get()); }

Response post_voice_range(base::Guarded<float>& voice_range, const VoiceRangeBody& body) {
  const std::optional<float> range = accepted_range(body.range_units);
  if (!range) return refusal(range_refusal);
  voice_range.set(*range);
  return range_response(*range);
}

Response get_source_ranges(const state::Roster& roster) {
  const auto ranges = roster.ranges();
  json::Writer writer;
  writer.begin_object().key("ranges").begin_object();
  for (const auto& [name, range] : ranges) writer.member(name, range);
  writer.end_object().end_object();
  return json_response(std::move(writer).text());
}

// Names the game sets are refused beyond the bound to which the roster cuts the server's names,
// so every name the game can set can also be a player's.
static_assert(max_text_member_bytes == state::max_name_bytes);

Response post_source_range(state::Roster& roster, const SourceRangeBody& body) {
  const std::optional<float> range = accepted_range(body.range_units);
  if (!range) return refusal(range_refusal);
  if (body.name.empty()) return refusal("name required");
  roster.set_range(body.name, *range);
  return empty_response();
}

}  // namespace vorna::http_api
