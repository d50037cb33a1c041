/*
 * Maps control messages to type numbers and names, using the variant index as the type. The names
 * come from two fixed tables, and the lookups by number check the range first, so an unknown
 * number yields a fallback name instead of a read past the table. Printing to a stream goes
 * through to_string.
 */
#include "mumble_wire/control_message.h"

#include <array>
#include <ostream>

namespace vorna::mumble_wire {

namespace {

constexpr std::array<std::string_view, kLastKnownMessageType + 1> kTypeNames = {
    "Version",          "UDPTunnel",           "Authenticate",  "Ping",
    "Reject",           "ServerSync",          "ChannelRemove", "ChannelState",
    "UserRemove",       "UserState",           "BanList",       "TextMessage",
    "PermissionDenied", "ACL",                 "QueryUsers",    "CryptSetup",
    "ContextActionModify", "ContextAction",    "UserList",      "VoiceTarget",
    "PermissionQuery",  "CodecVersion",        "UserStats",     "RequestBlob",
    "ServerConfig",     "SuggestConfig"};

constexpr std::array<std::string_view, 9> kRejectTypeNames = {
    "None",          "WrongVersion", "InvalidUsername", "WrongUserPW",      "WrongServerPW",
    "UsernameInUse", "ServerFull",   "NoCertificate",   "AuthenticatorFail"};

// This checks the count, not the order: kTypeNames must be kept in step with the variant by hand,
// so that index 15 is CryptSetup in both.
static_assert(std::variant_size_v<ControlMessageVariant> == kLastKnownMessageType + 2,
              "one alternative per known type plus Other");

}  // namespace

std::uint16_t ControlMessage::type() const {
  if (const auto* other = std::get_if<Other>(&as_variant())) {
    return other->type;
  }
  return static_cast<std::uint16_t>(index());
}

std::string_view ControlMessage::name() const {
  // Other has index 26, one past the end of kTypeNames, so it is tested first.
  return std::holds_alternative<Other>(as_variant()) ? "Other" : kTypeNames[index()];
}

std::string_view message_type_name(std::uint16_t type) {
  return type <= kLastKnownMessageType ? kTypeNames[type] : "Other";
}

std::string_view reject_type_name(int value) {
  if (value < 0 || static_cast<std::size_t>(value) >= kRejectTypeNames.size()) {
    return kRejectTypeNames[0];
  }
  return kRejectTypeNames[static_cast<std::size_t>(value)];
}

std::ostream& operator<<(std::ostream& out, const ControlMessage& message) {
  return out << to_string(message);
}

}  // namespace vorna::mumble_wire
