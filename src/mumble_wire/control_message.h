#pragma once
// One Mumble control message as it travels on the control channel: a tagged value with one
// alternative per message type 0..25 (the variant index is the wire type) plus `Other` for
// frames of a higher type, which we carry unparsed. UDPTunnel holds a decoded voice packet
// instead of its protobuf body. The printed form (to_string, operator<<, fmt "{}") is the
// alternative's name followed by the fields present, for debug logs.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "mumble_wire/Mumble.pb.h"
#include "mumble_wire/voice_packet.h"

namespace vorna::mumble_wire {

// Type 1: the whole frame body is one legacy voice packet.
struct UDPTunnel {
  LegacyVoicePacket packet;
};

// A frame of type 26 or above: its type and payload as received.
struct Other {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> payload;
};

using ControlMessageVariant = std::variant<
    MumbleProto::Version,              // 0
    UDPTunnel,                         // 1
    MumbleProto::Authenticate,         // 2
    MumbleProto::Ping,                 // 3
    MumbleProto::Reject,               // 4
    MumbleProto::ServerSync,           // 5
    MumbleProto::ChannelRemove,        // 6
    MumbleProto::ChannelState,         // 7
    MumbleProto::UserRemove,           // 8
    MumbleProto::UserState,            // 9
    MumbleProto::BanList,              // 10
    MumbleProto::TextMessage,          // 11
    MumbleProto::PermissionDenied,     // 12
    MumbleProto::ACL,                  // 13
    MumbleProto::QueryUsers,           // 14
    MumbleProto::CryptSetup,           // 15
    MumbleProto::ContextActionModify,  // 16
    MumbleProto::ContextAction,        // 17
    MumbleProto::UserList,             // 18
    MumbleProto::VoiceTarget,          // 19
    MumbleProto::PermissionQuery,      // 20
    MumbleProto::CodecVersion,         // 21
    MumbleProto::UserStats,            // 22
    MumbleProto::RequestBlob,          // 23
    MumbleProto::ServerConfig,         // 24
    MumbleProto::SuggestConfig,        // 25
    Other>;

// The highest type with an alternative of its own.
inline constexpr std::uint16_t kLastKnownMessageType = 25;

class ControlMessage : public ControlMessageVariant {
 public:
  using ControlMessageVariant::ControlMessageVariant;
  using ControlMessageVariant::operator=;

  const ControlMessageVariant& as_variant() const { return *this; }
  ControlMessageVariant& as_variant() { return *this; }

  // The type number of its frame.
  std::uint16_t type() const;
  // "Version", "UDPTunnel", ... "SuggestConfig" or "Other".
  std::string_view name() const;
};

// Name of a message type as in Mumble's numbering; "Other" above 25.
std::string_view message_type_name(std::uint16_t type);

// Reject.type by name: None, WrongVersion, ... AuthenticatorFail; any other value is None.
std::string_view reject_type_name(int value);

std::string to_string(const ControlMessage& message);
std::ostream& operator<<(std::ostream& out, const ControlMessage& message);

}  // namespace vorna::mumble_wire

template <>
struct fmt::formatter<vorna::mumble_wire::ControlMessage> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vorna::mumble_wire::ControlMessage& message, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(vorna::mumble_wire::to_string(message), ctx);
  }
};
