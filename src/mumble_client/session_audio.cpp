#include "mumble_client/session_audio.h"

#include <exception>
#include <string>

#include "logging/log.h"
#include "persist/voice_prefs.h"
#include "udp_voice/wall_clock.h"

namespace vorna::mumble_client {

namespace {

spdlog::logger& log() { return logging::get(logging::Target::mumble_client); }

constexpr const char* no_engine = "audio engine not available in this build";

// The saved device goes onto whatever handle the slot holds, also one left by an earlier
// connection; the slot's lock is held during the swap.
template <class Handle>
void restore_device(const bridge::Shared<std::shared_ptr<Handle>>& slot, const std::string& name,
                    const char* warning) {
  slot->with([&](std::shared_ptr<Handle>& handle) {
    if (!handle) return;
    try {
      handle->switch_device(name);
    } catch (const std::exception& error) {
      log().warn(fmt::runtime(warning), name, error.what());
    }
  });
}

}  // namespace

SessionAudio set_up_session_audio(const SessionShared& shared) {
  // Capture: no input stream can be opened yet.
  log().warn("[mumble-client] capture init failed: {} (mic disabled)", no_engine);
  shared.diag->capture_ok.set(false);

  // Playback: no output stream either.
  log().warn("[mumble-client] playback init failed: {} (audio disabled)", no_engine);
  shared.diag->playback_ok.set(false);
  shared.playback_error->set(std::string(no_engine));

  shared.diag->mumble_connected.set(true);

  const persist::VoicePrefs saved = persist::load_prefs();
  if (saved.input) restore_device(shared.capture, *saved.input, "[mumble-client] no se pudo restaurar mic '{}': {}");
  if (saved.output) {
    restore_device(shared.playback, *saved.output, "[mumble-client] no se pudo restaurar salida '{}': {}");
  }

  shared.diag->mixer.set(nullptr);
  return SessionAudio{};
}

void handle_received_voice(const udp_voice::LegacyVoicePacket& packet, const SessionShared& shared) {
  if (!std::holds_alternative<udp_voice::AudioPacket>(packet)) return;
  shared.diag->voice_packets_recv.fetch_add(1);
  shared.diag->last_recv_ms.store(udp_voice::unix_time_ms());
  // Without a Mixer there is nobody to decode for: the packet ends here.
}

}  // namespace vorna::mumble_client
