#pragma once
// The endpoint handlers, grouped by file: position and talking, audio control, status.
// Bodies arrive decoded; refusals are 400s with the texts the game's scripts know.

#include <boost/asio/awaitable.hpp>

#include "audio/engine/audio_engine.h"
#include "http_api/request_bodies.h"
#include "http_api/router.h"
#include "json/writer.h"
#include "state/bridge_state.h"

namespace vorna::http_api {

using state::BridgeState;

// position_handlers.cpp
Response post_pos(const BridgeState& state, const PosBody& body);
Response post_talking(const BridgeState& state, const TalkingBody& body);

// audio_handlers.cpp
Response get_audio_settings(const BridgeState& state);
Response post_audio_settings(const BridgeState& state, const AudioPatch& patch);
Response post_audio_save(const BridgeState& state);
// These two wait on the audio engine (with a bound), never on the sound system itself.
boost::asio::awaitable<Response> get_audio_devices(const BridgeState& state);
boost::asio::awaitable<Response> post_audio_device(const BridgeState& state, const SelectDeviceReq& request);
Response get_mic_level(const BridgeState& state);
Response get_voice_range(const BridgeState& state);
Response post_voice_range(const BridgeState& state, const VoiceRangeBody& body);
Response get_source_ranges(const BridgeState& state);
Response post_source_range(const BridgeState& state, const SourceRangeBody& body);

// status_handlers.cpp
Response get_health(const BridgeState& state);
Response get_audio_diag(const BridgeState& state);
Response get_audio_speakers(const BridgeState& state);
Response get_identity(const BridgeState& state);

// The settings record as the API shows it, on its own or nested in the diagnostics.
void write_settings(json::Writer& writer, const state::AudioSettings& settings);

// What the audio engine says of the devices; all false and empty without an engine.
audio::AudioStatus audio_status(const BridgeState& state);

}  // namespace vorna::http_api
