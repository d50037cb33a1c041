// Gains, mutes and the output gate; saving the preferences; devices; the microphone meter;
// the local voice range and the ranges of other players.
#include <algorithm>
#include <cmath>

#include "audio/backend/device_layer.h"
#include "audio/device_handles.h"
#include "audio/devices.h"
#include "http_api/handlers.h"
#include "http_api/responses.h"
#include "persist/voice_prefs.h"

namespace vorna::http_api {
namespace {

float clamp_gain(float gain) { return std::clamp(gain, 0.0f, 4.0f); }

// Ranges must be finite and positive; anything beyond the cap is stored as the cap.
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

std::optional<std::string> current_input_device(const BridgeState& state) {
  // Copy the handle under the slot lock; ask it for its name after letting go.
  const auto capture = state.capture->get();
  if (!capture) return std::nullopt;
  return capture->device_name();
}

std::optional<std::string> current_output_device(const BridgeState& state) {
  const auto playback = state.playback->get();
  if (!playback) return std::nullopt;
  return playback->device_name();
}

Response get_audio_settings(const BridgeState& state) { return settings_response(state.settings->get()); }

Response post_audio_settings(const BridgeState& state, const AudioPatch& patch) {
  const state::AudioSettings updated = state.settings->with([&](state::AudioSettings& settings) {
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

Response post_audio_save(const BridgeState& state) {
  const state::AudioSettings settings = state.settings->get();
  persist::VoicePrefs prefs;
  prefs.input = current_input_device(state);
  prefs.output = current_output_device(state);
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

Response get_audio_devices(const BridgeState& state) {
  auto& host = *audio::backend::platform_host();
  std::optional<std::string> input_current = current_input_device(state);
  if (!input_current) input_current = audio::default_input_device_name(host);
  // Like the input: the device the bridge plays on, so a player who picked one sees it here.
  std::optional<std::string> output_current = current_output_device(state);
  if (!output_current) output_current = audio::default_output_device_name(host);
  const std::vector<std::string> inputs = audio::list_input_devices(host);
  const std::vector<std::string> outputs = audio::list_output_devices(host);

  json::Writer writer;
  writer.begin_object().member("input_current", input_current).key("input_devices").begin_array();
  for (const auto& name : inputs) writer.value(name);
  writer.end_array().member("output_current", output_current).key("output_devices").begin_array();
  for (const auto& name : outputs) writer.value(name);
  writer.end_array().end_object();
  return json_response(std::move(writer).text());
}

Response post_audio_device(const BridgeState& state, const SelectDeviceReq& request) {
  std::optional<std::string> name;
  if (request.name && !request.name->empty()) name = request.name;

  std::optional<std::string> selected;
  std::optional<std::string> error;
  if (request.kind == "input") {
    const auto capture = state.capture->get();
    if (!capture) {
      error = "capture not initialized";
    } else {
      try {
        selected = capture->switch_device(name);
      } catch (const std::exception& failure) {
        error = failure.what();
      }
    }
  } else if (request.kind == "output") {
    const auto playback = state.playback->get();
    if (!playback) {
      error = "playback not initialized — ningún output respondió";
    } else {
      try {
        selected = playback->switch_device(name);
        state.playback_error->set(std::nullopt);
        state.diag->playback_ok.set(true);
      } catch (const std::exception& failure) {
        error = failure.what();
        state.playback_error->set(error);
      }
    }
  } else {
    error = "kind must be 'input' or 'output'";
  }

  if (selected) {
    // The choice is the player's preference from now on; a failed write is logged by persist.
    persist::persist_current_devices(current_input_device(state), current_output_device(state));
  }
  return select_device_response(selected, error);
}

Response get_mic_level(const BridgeState& state) {
  const float level = static_cast<float>(state.mic_level->load()) / 1000.0f;
  json::Writer writer;
  writer.begin_object().member("level", level).end_object();
  return json_response(std::move(writer).text());
}

Response get_voice_range(const BridgeState& state) { return range_response(state.voice_range->get()); }

Response post_voice_range(const BridgeState& state, const VoiceRangeBody& body) {
  const std::optional<float> range = accepted_range(body.range_units);
  if (!range) return refusal("range_units must be positive");
  state.voice_range->set(*range);
  return range_response(*range);
}

Response get_source_ranges(const BridgeState& state) {
  const auto ranges = state.roster->ranges();
  json::Writer writer;
  writer.begin_object().key("ranges").begin_object();
  for (const auto& [name, range] : ranges) writer.member(name, range);
  writer.end_object().end_object();
  return json_response(std::move(writer).text());
}

Response post_source_range(const BridgeState& state, const SourceRangeBody& body) {
  const std::optional<float> range = accepted_range(body.range_units);
  if (!range) return refusal("range_units must be positive");
  if (body.name.empty()) return refusal("name required");
  state.roster->set_range(body.name, *range);
  return empty_response();
}

}  // namespace vorna::http_api
