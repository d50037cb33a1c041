#pragma once
// The control messages the bridge sends, each with exactly the fields we set; every other
// field stays absent on the wire.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mumble_wire/control_message.h"
#include "mumble_wire/voice_packet.h"

namespace vorna::mumble_wire {

// 1.4.4: below 1.5.0, so servers keep talking the legacy voice format with us.
inline constexpr std::uint32_t kClientVersionV1 = 0x10404;
inline constexpr std::string_view kClientRelease = "vorna-mumble-bridge/0.13 (legacy-voice)";
inline constexpr std::string_view kClientOs = "Windows";
inline constexpr std::string_view kClientOsVersion = "10";

// Version: version_v1, release, os, os_version (no version_v2).
ControlMessage make_version();

// Authenticate: username, an empty password (present), opus = true.
ControlMessage make_authenticate(std::string_view username);

// The connection's figures a Ping reports; zero where there is nothing to report.
struct PingFigures {
  std::uint32_t good = 0;
  std::uint32_t late = 0;
  std::uint32_t lost = 0;
  std::uint32_t udp_packets = 0;          // UDP datagrams sent
  std::uint64_t voice_packets_sent = 0;   // reported as its low 32 bits
  float udp_ping_avg_ms = 0.0f;
};

// Ping with all eleven fields present: resync 0, udp_ping_var 0, tcp_ping_avg 5, tcp_ping_var 0.
ControlMessage make_ping(std::uint64_t timestamp_us, const PingFigures& figures);

// TextMessage to the root channel and every channel below it (tree_id [0]).
ControlMessage make_text_message(std::string text);
// TextMessage to these sessions only.
ControlMessage make_text_message(std::string text, std::span<const std::uint32_t> sessions);

// VoiceTarget `id` (1..30): voice sent with that target goes to these sessions only. An empty
// list leaves the target with nobody to reach.
ControlMessage make_voice_target(std::uint32_t id, std::span<const std::uint32_t> sessions);

// CryptSetup with no fields: asks the server to resynchronise our receive IV (it answers
// with its server_nonce alone).
ControlMessage make_crypt_resync_request();

// CryptSetup with client_nonce alone: our answer to the server's resync request, the send
// IV of the last datagram we encrypted.
ControlMessage make_crypt_client_nonce(std::span<const std::uint8_t> client_nonce);

// UDPTunnel carrying packet (written in the client-to-server form).
ControlMessage make_udp_tunnel(LegacyVoicePacket packet);

}  // namespace vorna::mumble_wire
