#pragma once
// The endpoint handlers, grouped by file: position and talking, audio control, status. Each
// receives only the parts of the bridge it uses (routes.cpp hands them over). Bodies arrive
// decoded; refusals are 400s with the texts the game's scripts know.

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio/engine/audio_engine.h"
#include "audio/receive/mixer.h"
#include "http_api/request_bodies.h"
#include "http_api/router.h"
#include "json/writer.h"
#include "state/bridge_state.h"

namespace vorna::http_api {

using SettingsRecord = base::Guarded<state::AudioSettings>;
// The audio engine, or null where there is none (tests of other parts): no devices then.
using EngineRef = audio::AudioEngine*;

// position_handlers.cpp
Response post_pos(state::PlayerPosition& position, const PosBody& body);
Response post_talking(state::TalkingBoard& talking, state::Clock::time_point started_at, const TalkingBody& body);

// audio_handlers.cpp
Response get_audio_settings(const SettingsRecord& settings);
Response post_audio_settings(SettingsRecord& settings, const AudioPatch& patch);
Response post_audio_save(const SettingsRecord& settings, EngineRef engine);
// These two wait on the audio engine (with a bound), never on the sound system itself.
boost::asio::awaitable<Response> get_audio_devices(EngineRef engine);
boost::asio::awaitable<Response> post_audio_device(EngineRef engine, const SelectDeviceReq& request);
Response get_mic_level(EngineRef engine, const std::atomic<std::uint32_t>& mic_level);
Response get_voice_range(const base::Guarded<float>& voice_range);
Response post_voice_range(base::Guarded<float>& voice_range, const VoiceRangeBody& body);
Response get_source_ranges(const state::Roster& roster);
Response post_source_range(state::Roster& roster, const SourceRangeBody& body);

// player_volume_handlers.cpp
Response get_player_volumes(const state::Roster& roster);
Response post_player_volume(state::Roster& roster, state::PlayerVolumeFile& file, const PlayerVolumeBody& body);

// status_handlers.cpp
Response get_health(const state::PlayerPosition& position, const state::TalkingBoard& talking,
                    state::Clock::time_point started_at);
Response get_audio_diag(const state::DiagCounters& diag, const SettingsRecord& settings, EngineRef engine,
                        const audio::MixerSlot& mixer_slot);
Response get_identity(const std::string& mumble_username);

// speaker_handlers.cpp
Response get_audio_speakers(const audio::MixerSlot& mixer_slot, const state::Roster& roster,
                            const state::PlayerPosition& position, const SettingsRecord& settings,
                            const std::string& own_name);

// The settings record as the API shows it, on its own or nested in the diagnostics.
void write_settings(json::Writer& writer, const state::AudioSettings& settings);

// What the audio engine says of the devices; all false and empty without an engine.
audio::AudioStatus audio_status(EngineRef engine);

}  // namespace vorna::http_api
