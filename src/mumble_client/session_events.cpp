#include "mumble_client/session_events.h"

#include <string>

#include "base/clock.h"
#include "base/utf8.h"
#include "logging/log.h"
#include "logging/log_texts.h"
#include "logging/network_text.h"
#include "mumble_client/announcements.h"
#include "mumble_client/session_audio.h"
#include "mumble_client/voice_bitrate.h"
#include "mumble_wire/control_builders.h"

namespace vorna::mumble_client {

using boost::system::error_code;

namespace {

spdlog::logger& log() { return logging::get(logging::Target::mumble_client); }

void on_text_message(const MumbleProto::TextMessage& text, SessionContext& context) {
  // Read as sent: what we keep of it (an announced cell) is made valid UTF-8 and cut to size by
  // the classification, and the log line shows a repaired beginning.
  const std::string& message = text.message();
  const std::uint32_t actor = text.actor();
  const TextMessageKind kind = classify_text_message(message);
  if (std::holds_alternative<ChatText>(kind)) {
    if (context.log_flood.admit("text")) log().info(logging::texts::text_message, actor, logging::network_text(message));
    return;
  }
  // Announcements are keyed by the sender's name; one from a session we cannot name yet is
  // lost, and its sender repeats it within 4 s.
  if (const auto* range = std::get_if<RangeAnnouncement>(&kind)) {
    context.shared.roster->announce_range(actor, range->range);
  } else if (const auto* cell = std::get_if<CellAnnouncement>(&kind)) {
    context.shared.roster->announce_cell(actor, state::CellId(cell->cell));
  } else if (const auto* square = std::get_if<SquareAnnouncement>(&kind)) {
    context.shared.roster->announce_square(actor, square->square);
  }
}

// Puts a message on the control queue without waiting: handlers must not block the read
// loop. A full queue drops it; the server asks again, and so do we.
void send_now(const std::shared_ptr<ControlQueue>& control_out, mumble_wire::ControlMessage message) {
  if (control_out) control_out->try_send(error_code{}, std::move(message));
}

// CryptSetup while the transport runs: keys stay, only nonces move. Empty: the server asks
// for our send IV. server_nonce alone: the server's send IV, our receive IV from now on.
// Anything else (a full set included) changes nothing.
void on_crypt_resync(const MumbleProto::CryptSetup& setup, const udp_voice::UdpVoiceHandle& udp,
                     SessionContext& context) {
  const auto& server_nonce = setup.server_nonce();
  const bool logged = context.log_flood.admit("CryptSetup");
  if (!setup.has_key() && !setup.has_client_nonce() && !setup.has_server_nonce()) {
    const auto iv = udp.encrypt_iv();
    send_now(context.control_out, mumble_wire::make_crypt_client_nonce(iv));
    if (logged) log().info(logging::texts::crypt_resync_answered);
  } else if (!setup.has_key() && !setup.has_client_nonce() && server_nonce.size() == 16) {
    if (udp.set_decrypt_iv(std::span<const std::uint8_t, 16>(
            reinterpret_cast<const std::uint8_t*>(server_nonce.data()), 16))) {
      if (logged) log().info(logging::texts::crypt_resync_applied);
    } else if (logged) {
      log().debug(logging::texts::crypt_resync_unchanged);
    }
  } else if (logged) {
    log().info(logging::texts::crypt_setup_resync_ignored);
  }
}

void on_crypt_setup(const MumbleProto::CryptSetup& setup, SessionContext& context) {
  if (const auto udp = context.udp_slot->get()) {
    on_crypt_resync(setup, *udp, context);
    return;
  }
  const auto& key = setup.key();
  const auto& client_nonce = setup.client_nonce();
  const auto& server_nonce = setup.server_nonce();
  if (key.size() != 16 || client_nonce.size() != 16 || server_nonce.size() != 16) {
    if (context.log_flood.admit("CryptSetup")) {
      log().info(logging::texts::crypt_setup_incomplete, key.size(), client_nonce.size(), server_nonce.size());
    }
    return;
  }
  const auto bytes = [](const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  // The transport asks from its own tasks; the request goes out like any control message.
  auto ask_resync = [control_out = context.control_out] {
    send_now(control_out, mumble_wire::make_crypt_resync_request());
  };
  auto tunnel_ping = [control_out = context.control_out](mumble_wire::PingPacket ping) {
    send_now(control_out, mumble_wire::make_udp_tunnel(ping));
  };
  // Not the context itself: the connection closes the transport after the read loop is gone.
  auto voice = [shared = context.shared, &received = context.received_voice](const udp_voice::ArrivedVoice& arrived) {
    handle_received_voice(arrived.packet, shared, received, base::steady_us(arrived.arrived_at));
  };
  try {
    auto handle = std::make_shared<udp_voice::UdpVoiceHandle>(udp_voice::open_udp_voice(
        context.strand, context.server, {bytes(key), bytes(client_nonce), bytes(server_nonce)},
        {std::move(voice), context.heard, std::move(ask_resync), std::move(tunnel_ping)}));
    context.shared.diag->udp_stats.set(handle->stats);
    context.udp_slot->set(std::move(handle));
  } catch (const std::exception& error) {
    // The slot stays empty, so a later complete CryptSetup tries again.
    if (context.log_flood.admit("CryptSetup")) log().warn(logging::texts::udp_open_failed, error.what());
  }
}

struct MessageHandler {
  SessionContext& context;

  void operator()(const mumble_wire::UDPTunnel& tunnel) const {
    handle_received_voice(tunnel.packet, context.shared, context.received_voice, audio::steady_now_us());
  }
  void operator()(const MumbleProto::Ping&) const {}
  void operator()(const MumbleProto::Reject& reject) const {
    throw SessionRejected(fmt::format("server rejected: {} {}", mumble_wire::reject_type_name(reject.type()), reject.reason()));
  }
  void operator()(const MumbleProto::ServerSync& sync) const {
    if (sync.has_session()) {
      context.received_voice.own_session = sync.session();
      context.routing.own_session.store(sync.session());
    }
    if (context.log_flood.admit("ServerSync")) {
      log().info(logging::texts::server_sync, sync.session(), logging::network_text(sync.welcome_text()));
    }
    const std::optional<std::uint64_t> permissions =
        sync.has_permissions() ? std::optional<std::uint64_t>(sync.permissions()) : std::nullopt;
    set_routing(context.routing, *context.shared.diag, choose_routing(sync.welcome_text(), permissions),
                &context.log_flood);
    // The server has listed its users: what we kept of names nobody holds any more goes.
    context.shared.roster->users_listed();
    if (sync.has_max_bandwidth()) follow_server_bandwidth(context.voice_bitrate, sync.max_bandwidth());
  }
  void operator()(const MumbleProto::ServerConfig& config) const {
    if (config.has_max_bandwidth()) follow_server_bandwidth(context.voice_bitrate, config.max_bandwidth());
  }
  void operator()(const MumbleProto::PermissionDenied& denied) const {
    // Only a denial of what voice by place needs changes anything, and only one about the root
    // channel, where every bridge is: then our voice goes to everyone again, so it is heard at
    // all. A denial in another channel is about the users there (a user can make a channel
    // of her own and forbid texts in it): they are left out of our texts from now on, and
    // everyone else keeps hearing us by place.
    const bool ours = denied.type() == MumbleProto::PermissionDenied::Permission &&
                      (denied.permission() & (whisper_permission | text_message_permission)) != 0;
    if (!ours || context.routing.routing.load() != state::VoiceRouting::by_place) return;
    if (denied.has_channel_id() && denied.channel_id() != root_channel) {
      const bool texts = (denied.permission() & text_message_permission) != 0;
      if (texts && context.routing.refuse_texts_in(denied.channel_id()) && context.log_flood.admit("denied")) {
        log().info(logging::texts::texts_refused_in_channel, denied.channel_id());
      }
      return;
    }
    set_routing(context.routing, *context.shared.diag,
                {state::VoiceRouting::refused, 0,
                 fmt::format("permission {:#x} denied", static_cast<std::uint64_t>(denied.permission()))},
                &context.log_flood);
  }
  void operator()(const MumbleProto::ChannelState& channel) const {
    if (channel.has_name() && context.log_flood.admit("channel")) {
      log().info(logging::texts::channel_state, channel.channel_id(), logging::network_text(channel.name()));
    }
  }
  void operator()(const MumbleProto::UserState& user) const {
    state::Roster& roster = *context.shared.roster;
    if (user.has_name()) {
      // The name keys ranges and cells that the API answers as JSON: a name that isn't UTF-8 is
      // stored with U+FFFD in place of its bad bytes, the same way every time it is sent, and
      // cut to the roster's limit.
      std::string name = base::valid_utf8_prefix(user.name(), state::max_name_bytes);
      if (context.log_flood.admit("user")) {
        log().info(logging::texts::user_state, user.session(), logging::network_text(name), user.channel_id());
      }
      roster.set_name(user.session(), name);
    }
    // Mute, deafen and the like change nothing we keep. The certificate tells the person behind
    // the name; the channel whether our texts may reach them.
    if (user.has_hash()) roster.set_certificate(user.session(), user.hash());
    if (user.has_channel_id()) roster.set_channel(user.session(), user.channel_id());
  }
  void operator()(const MumbleProto::UserRemove& removed) const {
    if (context.log_flood.admit("user left")) log().info(logging::texts::user_left, removed.session());
    context.shared.roster->remove_user(removed.session());
    if (context.received_voice.mixer) context.received_voice.mixer->remove_speaker(removed.session());
  }
  void operator()(const MumbleProto::TextMessage& text) const { on_text_message(text, context); }
  void operator()(const MumbleProto::CryptSetup& setup) const { on_crypt_setup(setup, context); }
  void operator()(const MumbleProto::CodecVersion& codec) const {
    if (context.log_flood.admit("codec")) log().info(logging::texts::codec_version, codec.alpha(), codec.beta(), codec.opus());
  }
};

}  // namespace

void handle_control_message(const mumble_wire::ControlMessage& message, SessionContext& context) {
  context.log_flood.flush();
  std::visit(
      [&](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_invocable_v<MessageHandler, const Body&>) {
          MessageHandler{context}(body);
        } else {
          if (log().should_log(spdlog::level::debug) && context.log_flood.admit("other packet")) {
            log().debug(logging::texts::other_packet, logging::network_text(fmt::to_string(message)));
          }
        }
      },
      message.as_variant());
}

}  // namespace vorna::mumble_client
