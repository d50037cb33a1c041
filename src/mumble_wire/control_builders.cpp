/*
 * Builds outgoing control messages: a message object is filled in and returned as the
 * ControlMessage alternative of its own type. The functions share no state and do not depend on
 * one another; framing and sending are left to the caller. Setting a protobuf field marks it
 * present even when its value is zero or empty, so the explicit zeros below do reach the wire.
 */
#include "mumble_wire/control_builders.h"

#include <utility>

namespace vorna::mumble_wire {

ControlMessage make_version() {
  MumbleProto::Version version;
  version.set_version_v1(kClientVersionV1);
  version.set_release(std::string(kClientRelease));
  version.set_os(std::string(kClientOs));
  version.set_os_version(std::string(kClientOsVersion));
  return version;
}

ControlMessage make_authenticate(std::string_view username) {
  MumbleProto::Authenticate authenticate;
  authenticate.set_username(std::string(username));
  // Servers expect the field even without a server password.
  authenticate.set_password("");
  authenticate.set_opus(true);
  return authenticate;
}

ControlMessage make_ping(std::uint64_t timestamp_us, const PingFigures& figures) {
  MumbleProto::Ping ping;
  ping.set_timestamp(timestamp_us);
  ping.set_good(figures.good);
  ping.set_late(figures.late);
  ping.set_lost(figures.lost);
  ping.set_resync(0);
  ping.set_udp_packets(figures.udp_packets);
  // The cast keeps the value modulo 2^32, so a count of 4294967301 is reported as 5.
  ping.set_tcp_packets(static_cast<std::uint32_t>(figures.voice_packets_sent));
  ping.set_udp_ping_avg(figures.udp_ping_avg_ms);
  ping.set_udp_ping_var(0.0f);
  ping.set_tcp_ping_avg(5.0f);
  ping.set_tcp_ping_var(0.0f);
  return ping;
}

ControlMessage make_text_message(std::string text) {
  MumbleProto::TextMessage message;
  message.add_tree_id(0);
  message.set_message(std::move(text));
  return message;
}

ControlMessage make_voice_target(std::uint32_t id, std::span<const std::uint32_t> sessions) {
  MumbleProto::VoiceTarget message;
  message.set_id(id);
  // Added before the loop, so an empty session list still produces one target entry, just without
  // sessions.
  auto* target = message.add_targets();
  for (const std::uint32_t session : sessions) target->add_session(session);
  return message;
}

ControlMessage make_text_message(std::string text, std::span<const std::uint32_t> sessions) {
  MumbleProto::TextMessage message;
  for (const std::uint32_t session : sessions) message.add_session(session);
  message.set_message(std::move(text));
  return message;
}

ControlMessage make_crypt_resync_request() { return MumbleProto::CryptSetup{}; }

ControlMessage make_crypt_client_nonce(std::span<const std::uint8_t> client_nonce) {
  MumbleProto::CryptSetup setup;
  // Protobuf holds bytes fields in std::string; building from the iterator pair copies zero bytes
  // too.
  setup.set_client_nonce(std::string(client_nonce.begin(), client_nonce.end()));
  return setup;
}

ControlMessage make_udp_tunnel(LegacyVoicePacket packet) {
  return UDPTunnel{std::move(packet)};
}

}  // namespace vorna::mumble_wire
