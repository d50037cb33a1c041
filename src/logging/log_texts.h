#pragma once
// Every text the bridge logs, as the format strings the call sites pass to
// logging::get(...).info/warn/error/debug. The game launcher keeps standard error and reads
// these lines (it waits for "listening on", for one), so each text below is part of the
// program's interface, byte for byte: the Spanish wording, the arrows "→", dashes "—" and
// checkmarks "✓" included. Change one only knowingly, and the launcher with it.
//
// Each group names the target its lines go out under (log.h). The "{}" are filled by the
// call site in the order written; a call with arguments keeps fmt's compile-time check of
// the text against them. Messages carried by thrown errors are not here: they stay where they
// are built.

#include <string_view>

namespace vorna::logging::texts {

// Start-up and shutdown (target vorna_mumble_bridge). The launcher waits for "listening on".
inline constexpr std::string_view log_file_ignored =
    "--log-file provisto ({}): MVP usa solo stdout; el launcher redirige el stream.";
inline constexpr std::string_view starting = "==== vorna-mumble-bridge v{} starting on 127.0.0.1:{} ====";
inline constexpr std::string_view features =
    "[boot] Features: Ping TCP-only stats, playback fallback, hot-swap input/output, CORS, telemetry";
inline constexpr std::string_view shutdown_signal_received = "shutdown signal received";
inline constexpr std::string_view listening_on = "listening on http://{}:{}";

// A shared-memory block left alone because another user prepared it, or it is open to other
// users, of the wrong kind or too small (target vorna_mumble_bridge); the {} names the block
// and says which. It costs that one feature, said once.
inline constexpr std::string_view overlay_block_refused =
    "[shm] overlay block refused: {} — the in-game overlay gets no talking list";
inline constexpr std::string_view mumble_link_refused =
    "[shm] Mumble Link block refused: {} — no positions for a local Mumble client until it is usable";

// The position watchdog (target vorna_mumble_bridge): the game stopped sending positions.
inline constexpr std::string_view positional_audio_cleared = "watchdog: no pos in >{}ms → positional audio cleared";

// Whether and when the Mumble session runs (target mumble_client): skipped, ended, retried.
inline constexpr std::string_view voice_connect_skipped =
    "[mumble-client] no --mumble-username set, skipping voice connect (audio off)";
inline constexpr std::string_view disconnected_retrying = "[mumble-client] disconnected normally, retry in 5s";
inline constexpr std::string_view session_failed_retrying = "[mumble-client] error: {} — retry in 5s";

// The Mumble connection's steps and control stream (target mumble_client).
inline constexpr std::string_view connecting_to = "[mumble-client] connecting to {} as {}";
inline constexpr std::string_view tls_handshake_ok = "[mumble-client] TLS handshake OK";
inline constexpr std::string_view authenticate_sent = "[mumble-client] Authenticate sent, awaiting ServerSync";
inline constexpr std::string_view mic_capture_task_started = "[mumble-client] mic capture task started";
inline constexpr std::string_view connection_alive =
    "[mumble-client] alive — {} control packets read, conexión activa";
inline constexpr std::string_view stream_read_failed = "[mumble-client] stream read FAILED after {} packets: {}";
inline constexpr std::string_view connection_closed_normally =
    "[mumble-client] connection closed normally — read {} packets total";
inline constexpr std::string_view writer_task_failed = "[mumble-client] writer task: {}";

// Messages from the Mumble server (target mumble_client).
inline constexpr std::string_view server_sync = "[mumble-client] ✓ ServerSync — session={} welcome=\"{}\"";
inline constexpr std::string_view channel_state = "[mumble-client] channel: id={} name=\"{}\"";
inline constexpr std::string_view user_state = "[mumble-client] user: session={} name=\"{}\" channel={}";
inline constexpr std::string_view user_left = "[mumble-client] user left: session={}";
inline constexpr std::string_view codec_version = "[mumble-client] codec: alpha={} beta={} opus={}";
inline constexpr std::string_view text_message = "[mumble-client] text: actor={} msg=\"{}\"";
inline constexpr std::string_view other_packet = "[mumble-client] other packet: {}";
// Lines of one kind beyond what a window lets through (logging/flood_gate.h): their count and
// kind, once the window is over.
inline constexpr std::string_view lines_not_logged = "[mumble-client] flood: {} \"{}\" lines not logged";
inline constexpr std::string_view crypt_setup_incomplete =
    "[mumble-client] CryptSetup sin llaves completas (key={} cn={} sn={}) — se queda en túnel TCP";
inline constexpr std::string_view crypt_setup_resync_ignored =
    "[mumble-client] CryptSetup adicional (resync) — ignorado";
// The nonce resync of a running UDP transport (keys kept): the server asked for our send IV,
// or sent its own (logged only when it moves our receive IV; the same again is debug).
inline constexpr std::string_view crypt_resync_answered =
    "[mumble-client] el servidor pide resync del nonce — enviado client_nonce";
inline constexpr std::string_view crypt_resync_applied =
    "[mumble-client] resync del servidor: server_nonce nuevo aplicado a la recepción UDP";
inline constexpr std::string_view crypt_resync_unchanged =
    "[mumble-client] resync del servidor: server_nonce sin cambio";
// Voice by place, on a server whose operator laid a voice grid (said once per connection): on,
// or refused by the server and back to everyone hearing our voice (the {} says which step).
inline constexpr std::string_view voice_by_place_on =
    "[mumble-client] voice by place: the server's grid is {} units; our voice goes only to players near us";
inline constexpr std::string_view voice_by_place_refused =
    "[mumble-client] voice by place refused by the server ({}); our voice goes to everyone as before";
// The server refused our texts to the users of one channel (not the root): they get no
// announcements from us, everyone else still does.
inline constexpr std::string_view texts_refused_in_channel =
    "[mumble-client] the server refuses our texts in channel {}: its users are left out of our announcements";
// The server allows less voice per player than our usual 32000 bit/s and its packet headers
// (or allows it again): max_bandwidth, then the Opus bit rate from now on.
inline constexpr std::string_view voice_bitrate_for_server =
    "[mumble-client] the server allows {} bit/s of voice per player: ours is encoded at {} bit/s";
inline constexpr std::string_view udp_open_failed =
    "[mumble-client] no se pudo abrir UDP ({}); la voz sigue por el túnel TCP";

// The session's audio set-up (target mumble_client). The two restore texts are chosen at run
// time (one per device kind), so their calls check them at run time: both take the saved
// device name, then the error.
inline constexpr std::string_view capture_init_failed = "[mumble-client] capture init failed: {} (mic disabled)";
inline constexpr std::string_view playback_init_failed = "[mumble-client] playback init failed: {} (audio disabled)";
inline constexpr std::string_view mic_restore_failed = "[mumble-client] no se pudo restaurar mic '{}': {}";
inline constexpr std::string_view output_restore_failed = "[mumble-client] no se pudo restaurar salida '{}': {}";

// Decoding the voices received (target mumble_client).
inline constexpr std::string_view decoder_init_failed = "[mumble-client] {}";
inline constexpr std::string_view decode_failed = "[mumble-client] decode error: {}";

// The audio engine: devices, formats, the playback fallback, streams and encoding (target voice).
inline constexpr std::string_view capture_device = "[audio] capture device: {}";
inline constexpr std::string_view capture_format = "[audio] capture format: {} Hz, {} ch, {}";
inline constexpr std::string_view playback_device = "[audio] playback device: {}";
inline constexpr std::string_view playback_format = "[audio] playback format: {} Hz, {} ch";
inline constexpr std::string_view default_output_failed = "[audio] default output failed: {} — probing alternates";
inline constexpr std::string_view playback_fallback_ok = "[audio] playback fallback OK: {}";
inline constexpr std::string_view playback_alternate_failed = "[audio] playback alt '{}' failed: {}";
inline constexpr std::string_view capture_stream_error = "[audio] capture stream error: {}";
inline constexpr std::string_view playback_stream_error = "[audio] playback stream error: {}";
inline constexpr std::string_view no_resampler = "[audio] no resampler {}->48k: {}";
// How the engine follows the devices ({} = "capture" or "playback"; the device; the reason).
inline constexpr std::string_view stream_stalled = "[audio] {} on '{}' stalled: no audio for {} ms";
inline constexpr std::string_view stream_resumed = "[audio] {} on '{}' runs again";
inline constexpr std::string_view stream_lost = "[audio] {} on '{}' stopped: {} — reopening by itself";
inline constexpr std::string_view device_waiting = "[audio] {} is waiting for a device: {}";
inline constexpr std::string_view device_back = "[audio] {} back on '{}'";
inline constexpr std::string_view device_follow = "[audio] {} moves to '{}' ({})";
inline constexpr std::string_view device_move_failed = "[audio] {} could not move to '{}': {}";
inline constexpr std::string_view encoder_init_failed = "[audio] {}";
inline constexpr std::string_view encode_failed = "[audio] {}";
// The network isn't taking voice: frames are dropped, said once when it starts and once, with
// the count, when frames flow again or the encoder ends.
inline constexpr std::string_view encoded_queue_stalled = "[audio] voice send queue full: dropping encoded frames";
inline constexpr std::string_view encoded_queue_dropped = "[audio] voice send queue: {} encoded frames dropped";

// The UDP voice road (target udp_voice): opened, confirmed, and what arrives on it.
inline constexpr std::string_view udp_socket_opened =
    "[udp-voice] socket abierto hacia {}; probando UDP (la voz sigue por TCP hasta confirmar)";
inline constexpr std::string_view udp_confirmed =
    "[udp-voice] ✓ UDP confirmado (rtt {} ms) — la voz sale del túnel TCP";
// Replies stopped (voice back in the tunnel), replies again (voice back on UDP), and our
// request for the server's nonce (the first of a bad spell; later ones are debug).
inline constexpr std::string_view udp_replies_stopped =
    "[udp-voice] sin respuesta UDP desde hace {} ms — la voz vuelve al túnel TCP";
inline constexpr std::string_view udp_back = "[udp-voice] ✓ UDP de vuelta (rtt {} ms) — la voz sale del túnel TCP";
inline constexpr std::string_view udp_resync_requested =
    "[udp-voice] pidiendo al servidor resync del nonce ({})";
inline constexpr std::string_view udp_send_failed = "[udp-voice] send failed: {}";
inline constexpr std::string_view udp_recv_failed = "[udp-voice] recv failed: {}";
inline constexpr std::string_view udp_replies_from_other_source =
    "[udp-voice] respuestas llegan desde {} (esperado {})";
inline constexpr std::string_view udp_packet_refused = "[udp-voice] descartado: {}";
inline constexpr std::string_view udp_packet_unreadable = "[udp-voice] paquete ilegible: {}";

// Saving the voice preferences (target persist). The line is built whole from one of the two
// texts below (a failed write with the system's text and number), logged as it is, and also
// handed back to the caller.
inline constexpr std::string_view prefs_not_saved = "{}";
inline constexpr std::string_view prefs_serialize_failed = "[persist] serialize voice.json: {}";
inline constexpr std::string_view prefs_write_failed = "[persist] no se pudo guardar voice.json: {}";
inline constexpr std::string_view os_error = "{} (os error {})";
// Start-up found something that is no regular file where voice.json should be (the {} says
// what) and goes on with the defaults (target persist).
inline constexpr std::string_view prefs_file_ignored =
    "[persist] voice.json ignored: {} — starting with default settings, the file is left as it is";
// The same for the player's volumes for other players (players.json).
inline constexpr std::string_view player_volumes_serialize_failed = "[persist] serialize players.json: {}";
inline constexpr std::string_view player_volumes_write_failed = "[persist] could not save players.json: {}";
inline constexpr std::string_view player_volumes_file_ignored =
    "[persist] players.json ignored: {} — every player starts at full volume, the file is left as it is";
// Start-up found a voice.json or players.json it can't use (the first {} says why: text not of
// the file's form, too large, not ours to open) and moved it aside before a save could replace
// it; the second {} is where it went, or why it could not be moved (target persist).
inline constexpr std::string_view prefs_file_kept_aside =
    "[persist] voice.json ignored: {} — starting with default settings, the file is kept as {}";
inline constexpr std::string_view prefs_file_not_kept_aside =
    "[persist] voice.json ignored: {} — starting with default settings; it could not be moved aside ({}), "
    "so the next save replaces it";
inline constexpr std::string_view player_volumes_file_kept_aside =
    "[persist] players.json ignored: {} — every player starts at full volume, the file is kept as {}";
inline constexpr std::string_view player_volumes_file_not_kept_aside =
    "[persist] players.json ignored: {} — every player starts at full volume; it could not be moved aside ({}), "
    "so the next save replaces it";
// Start-up removed the temporary files that saves cut short left beside a settings file (its
// name, how many), or could not remove some (its name, how many, the first one's error)
// (target persist).
inline constexpr std::string_view stale_temporaries_removed = "[persist] stale temporary files of {} removed: {}";
inline constexpr std::string_view stale_temporaries_not_removed =
    "[persist] stale temporary files of {} that could not be removed: {} ({})";

}  // namespace vorna::logging::texts
