#pragma once
// The session's side of audio, in one place: the audio set-up a connection runs after
// Authenticate, and what it does with received voice.
//
// The audio engine is not wired into the session yet, so the set-up finds no capture and no
// playback: it reports both as failed (log lines and flags as for a missing device), marks
// the bridge connected, still restores saved devices on handles an earlier holder left in
// the slots, and publishes no Mixer. Received voice is counted and dropped. Wiring the engine
// in replaces this module.

#include "mumble_client/session.h"
#include "udp_voice/voice_packet.h"

namespace vorna::mumble_client {

struct SessionAudio {
  bool capture_started = false;  // a voice send task runs only when true
};

SessionAudio set_up_session_audio(const SessionShared& shared);

// A UDPTunnel packet or one from the voice-in queue. Pings are dropped; audio is counted.
void handle_received_voice(const udp_voice::LegacyVoicePacket& packet, const SessionShared& shared);

}  // namespace vorna::mumble_client
