// The printed form of a ControlMessage. The lite protobuf runtime has no reflection, so the
// fields are listed here by hand, in field-number order; only fields present are printed.
// Long strings and byte fields are shortened: this text only ever goes to a debug log.

#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "mumble_wire/control_message.h"

namespace vorna::mumble_wire {

namespace {

// Both limits count source bytes, not printed characters: escapes can make shown text longer, and
// 32 binary bytes become 64 hex digits.
constexpr std::size_t kMaxShownTextBytes = 256;
constexpr std::size_t kMaxShownBinaryBytes = 32;

// Quotes and escapes text, cutting it at 256 bytes or just before. If a 300-byte text has a
// three-byte character at bytes 255 to 257, text[256] is a continuation byte, so shown drops to
// 255 and the character is left out whole. The total size then follows the closing quote, as "…
// (300 bytes)".
void append_quoted(std::string& out, std::string_view text) {
  std::size_t shown = text.size();
  if (shown > kMaxShownTextBytes) {
    shown = kMaxShownTextBytes;
    // Cut before a UTF-8 continuation byte so the log line stays valid UTF-8.
    while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) --shown;
  }
  out += '"';
  for (char c : text.substr(0, shown)) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Control characters are escaped so that a message cannot break up its log line; byte 7
        // becomes \x07. The test uses the unsigned copy because a signed char is negative for
        // UTF-8 bytes and would pass as below 0x20. Bytes from 0x80 up are copied unchanged.
        if (byte < 0x20 || byte == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  if (shown < text.size()) fmt::format_to(std::back_inserter(out), "… ({} bytes)", text.size());
}

// Works for std::string and byte vectors alike; the cast makes byte 0xC3 print as c3 whether or
// not char is signed. An empty value gives "<>", and a 40-byte one gives 64 hex digits followed by
// "… 40 bytes".
template <class Bytes>
void append_binary(std::string& out, const Bytes& bytes) {
  out += '<';
  const std::size_t shown = std::min(bytes.size(), kMaxShownBinaryBytes);
  for (std::size_t i = 0; i < shown; ++i) {
    fmt::format_to(std::back_inserter(out), "{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  if (shown < bytes.size()) fmt::format_to(std::back_inserter(out), "… {} bytes", bytes.size());
  out += '>';
}

// The fields of one message level: " a: 1, b: 2" between the braces.
class Fields {
 public:
  // Keeps a reference to the caller's string, which must outlive this object.
  explicit Fields(std::string& out) : out_(out) {}
  // first_ stays true until key is called, so it also tells braced whether any field was written.
  bool empty() const { return first_; }
  std::string& out() { return out_; }

  // Writes the separator as well as the name, so a value appended directly to out() needs a key
  // call before it, or the commas go wrong.
  void key(std::string_view name) {
    out_ += first_ ? " " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
  }

  // Presence decides, not the value: a field set to 0, false or an empty string is still printed.
  // An Authenticate with an empty password shows password: "".
  template <class T>
  void opt(std::string_view name, bool has, const T& value) {
    if (!has) return;
    key(name);
    append_value(value);
  }
  // Protobuf gives text and bytes fields the same C++ type, so overloading cannot tell them apart.
  // The caller picks this method for bytes; opt would quote them as text.
  void bytes(std::string_view name, bool has, const std::string& value) {
    if (!has) return;
    key(name);
    append_binary(out_, value);
  }
  void enum_name(std::string_view name, bool has, std::string_view value_name) {
    if (!has) return;
    key(name);
    out_ += value_name;
  }
  // Repeated fields have no presence flag, so an empty list counts as absent and prints nothing.
  template <class List>
  void list(std::string_view name, const List& values) {
    if (values.empty()) return;
    key(name);
    out_ += '[';
    bool first = true;
    for (const auto& value : values) {
      if (!first) out_ += ", ";
      first = false;
      append_value(value);
    }
    out_ += ']';
  }
  template <class List>
  void bytes_list(std::string_view name, const List& values) {
    if (values.empty()) return;
    key(name);
    out_ += '[';
    for (int i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += ", ";
      append_binary(out_, values.Get(i));
    }
    out_ += ']';
  }
  // Defined after braced, which both sub and sub_list call and which itself needs the complete
  // Fields class.
  template <class Message>
  void sub(std::string_view name, bool has, const Message& message);
  template <class List>
  void sub_list(std::string_view name, const List& messages);

 private:
  // The bool and string overloads win over the template on an exact match. Other types, a
  // string_view included, would take the template and be printed unquoted.
  void append_value(bool value) { out_ += value ? "true" : "false"; }
  void append_value(const std::string& value) { append_quoted(out_, value); }
  template <class Number>
  void append_value(Number value) {
    fmt::format_to(std::back_inserter(out_), "{}", value);
  }

  std::string& out_;
  bool first_ = true;
};

// Writes "name { fields }" ("{ fields }" without a name, "name {}" with no fields).
template <class Body>
void braced(std::string& out, std::string_view name, Body&& body) {
  out += name;
  if (!name.empty()) out += ' ';
  out += '{';
  // A fresh Fields for this level starts its own comma state while writing to the same string, so
  // nested messages do not disturb the separators of the outer one.
  Fields fields(out);
  body(fields);
  // The space before the brace balances the one key put before the first field; without fields the
  // result is for example "QueryUsers {}".
  out += fields.empty() ? "}" : " }";
}

// The print_fields overloads are declared further down. The call depends on Message, so it is
// resolved at instantiation, when argument-dependent lookup finds them through Fields, which lives
// in the same namespace; the protobuf types alone would not lead there.
template <class Message>
void Fields::sub(std::string_view name, bool has, const Message& message) {
  if (!has) return;
  key(name);
  braced(out_, "", [&](Fields& f) { print_fields(f, message); });
}

// Each element gets its own braces, even an empty one. A VoiceTarget with id 1 and sessions 4 and
// 5 prints as VoiceTarget { id: 1, targets: [{ session: [4, 5] }] }.
template <class List>
void Fields::sub_list(std::string_view name, const List& messages) {
  if (messages.empty()) return;
  key(name);
  out_ += '[';
  bool first = true;
  for (const auto& message : messages) {
    if (!first) out_ += ", ";
    first = false;
    braced(out_, "", [&](Fields& f) { print_fields(f, message); });
  }
  out_ += ']';
}

// These expect the surrounding function to name its parameters f and m. The field name serves as
// the printed label and as the accessor, so the two cannot drift apart. Reading an absent protobuf
// field is harmless: the getter returns its default, which is then not printed. The list forms ask
// for no has_ accessor because repeated fields have none.
#define OPT(field) f.opt(#field, m.has_##field(), m.field())
#define BYTES(field) f.bytes(#field, m.has_##field(), m.field())
#define LIST(field) f.list(#field, m.field())
#define BYTES_LIST(field) f.bytes_list(#field, m.field())
#define SUB(field) f.sub(#field, m.has_##field(), m.field())
#define SUB_LIST(field) f.sub_list(#field, m.field())

using namespace MumbleProto;

void print_fields(Fields& f, const Version& m) {
  OPT(version_v1); OPT(release); OPT(os); OPT(os_version); OPT(version_v2);
}

void print_fields(Fields& f, const Authenticate& m) {
  OPT(username); OPT(password); LIST(tokens); LIST(celt_versions); OPT(opus); OPT(client_type);
}

void print_fields(Fields& f, const Ping& m) {
  OPT(timestamp); OPT(good); OPT(late); OPT(lost); OPT(resync); OPT(udp_packets);
  OPT(tcp_packets); OPT(udp_ping_avg); OPT(udp_ping_var); OPT(tcp_ping_avg); OPT(tcp_ping_var);
}

void print_fields(Fields& f, const Reject& m) {
  // Goes through our own name table, so a number outside it would print as None.
  f.enum_name("type", m.has_type(), reject_type_name(m.type()));
  OPT(reason);
}

void print_fields(Fields& f, const ServerSync& m) {
  OPT(session); OPT(max_bandwidth); OPT(welcome_text); OPT(permissions);
}

void print_fields(Fields& f, const ChannelRemove& m) { OPT(channel_id); }

void print_fields(Fields& f, const ChannelState& m) {
  OPT(channel_id); OPT(parent); OPT(name); LIST(links); OPT(description); LIST(links_add);
  LIST(links_remove); OPT(temporary); OPT(position); BYTES(description_hash); OPT(max_users);
  OPT(is_enter_restricted); OPT(can_enter);
}

void print_fields(Fields& f, const UserRemove& m) {
  OPT(session); OPT(actor); OPT(reason); OPT(ban);
}

// A nested message, reached through listening_volume_adjustment in UserState below.
void print_fields(Fields& f, const UserState_VolumeAdjustment& m) {
  OPT(listening_channel); OPT(volume_adjustment);
}

// The texture and the hashes ending in _hash go through BYTES, so a large avatar adds at most 64
// hex digits and its size to the line. hash itself is handled as text.
void print_fields(Fields& f, const UserState& m) {
  OPT(session); OPT(actor); OPT(name); OPT(user_id); OPT(channel_id); OPT(mute); OPT(deaf);
  OPT(suppress); OPT(self_mute); OPT(self_deaf); BYTES(texture); BYTES(plugin_context);
  OPT(plugin_identity); OPT(comment); OPT(hash); BYTES(comment_hash); BYTES(texture_hash);
  OPT(priority_speaker); OPT(recording); LIST(temporary_access_tokens);
  LIST(listening_channel_add); LIST(listening_channel_remove);
  SUB_LIST(listening_volume_adjustment);
}

void print_fields(Fields& f, const BanList_BanEntry& m) {
  BYTES(address); OPT(mask); OPT(name); OPT(hash); OPT(reason); OPT(start); OPT(duration);
}

void print_fields(Fields& f, const BanList& m) { SUB_LIST(bans); OPT(query); }

// Only the addressing that was set shows up: make_text_message("hi") prints as TextMessage {
// tree_id: [0], message: "hi" }.
void print_fields(Fields& f, const TextMessage& m) {
  OPT(actor); LIST(session); LIST(channel_id); LIST(tree_id); OPT(message);
}

void print_fields(Fields& f, const PermissionDenied& m) {
  OPT(permission); OPT(channel_id); OPT(session); OPT(reason);
  // Unlike Reject, this takes the name from the function protobuf generates for the enum.
  f.enum_name("type", m.has_type(), PermissionDenied_DenyType_Name(m.type()));
  OPT(name);
}

void print_fields(Fields& f, const ACL_ChanGroup& m) {
  OPT(name); OPT(inherited); OPT(inherit); OPT(inheritable); LIST(add); LIST(remove);
  LIST(inherited_members);
}

void print_fields(Fields& f, const ACL_ChanACL& m) {
  OPT(apply_here); OPT(apply_subs); OPT(inherited); OPT(user_id); OPT(group); OPT(grant);
  OPT(deny);
}

void print_fields(Fields& f, const ACL& m) {
  OPT(channel_id); OPT(inherit_acls); SUB_LIST(groups); SUB_LIST(acls); OPT(query);
}

void print_fields(Fields& f, const QueryUsers& m) { LIST(ids); LIST(names); }

void print_fields(Fields& f, const CryptSetup& m) {
  BYTES(key); BYTES(client_nonce); BYTES(server_nonce);
}

void print_fields(Fields& f, const ContextActionModify& m) {
  OPT(action); OPT(text); OPT(context);
  f.enum_name("operation", m.has_operation(), ContextActionModify_Operation_Name(m.operation()));
}

void print_fields(Fields& f, const ContextAction& m) { OPT(session); OPT(channel_id); OPT(action); }

void print_fields(Fields& f, const UserList_User& m) {
  OPT(user_id); OPT(name); OPT(last_seen); OPT(last_channel);
}

void print_fields(Fields& f, const UserList& m) { SUB_LIST(users); }

void print_fields(Fields& f, const VoiceTarget_Target& m) {
  LIST(session); OPT(channel_id); OPT(group); OPT(links); OPT(children);
}

void print_fields(Fields& f, const VoiceTarget& m) { OPT(id); SUB_LIST(targets); }

void print_fields(Fields& f, const PermissionQuery& m) {
  OPT(channel_id); OPT(permissions); OPT(flush);
}

void print_fields(Fields& f, const CodecVersion& m) {
  OPT(alpha); OPT(beta); OPT(prefer_alpha); OPT(opus);
}

// Shared by four fields of UserStats: the two totals and the two rolling ones, so a change here
// shows in each of them.
void print_fields(Fields& f, const UserStats_Stats& m) {
  OPT(good); OPT(late); OPT(lost); OPT(resync);
}

void print_fields(Fields& f, const UserStats& m) {
  // certificates is a repeated bytes field and needs BYTES_LIST; LIST would compile, but print the
  // raw bytes as quoted text.
  OPT(session); OPT(stats_only); BYTES_LIST(certificates); SUB(from_client); SUB(from_server);
  OPT(udp_packets); OPT(tcp_packets); OPT(udp_ping_avg); OPT(udp_ping_var); OPT(tcp_ping_avg);
  // The nested version uses the same overload as a Version message of its own, so both print
  // alike.
  OPT(tcp_ping_var); SUB(version); LIST(celt_versions); BYTES(address); OPT(bandwidth);
  OPT(onlinesecs); OPT(idlesecs); OPT(strong_certificate); OPT(opus); OPT(rolling_time);
  SUB(rolling_from_client); SUB(rolling_from_server);
}

void print_fields(Fields& f, const RequestBlob& m) {
  LIST(session_texture); LIST(session_comment); LIST(channel_description);
}

void print_fields(Fields& f, const ServerConfig& m) {
  OPT(max_bandwidth); OPT(welcome_text); OPT(allow_html); OPT(message_length);
  OPT(image_message_length); OPT(max_users); OPT(recording_allowed);
}

void print_fields(Fields& f, const SuggestConfig& m) {
  OPT(version_v1); OPT(positional); OPT(push_to_talk); OPT(version_v2);
}

#undef OPT
#undef BYTES
#undef LIST
#undef BYTES_LIST
#undef SUB
#undef SUB_LIST

// Prints a list of frames as payload: Speex { frames: [<01>, <02>] }, with kind as the name before
// the brace. The loop is written out because bytes_list relies on protobuf's Get, which a
// std::vector lacks.
void print_frames(Fields& f, std::string_view kind, const std::vector<std::vector<std::uint8_t>>& frames) {
  f.key("payload");
  braced(f.out(), kind, [&](Fields& payload) {
    payload.key("frames");
    std::string& out = payload.out();
    out += '[';
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (i > 0) out += ", ";
      append_binary(out, frames[i]);
    }
    out += ']';
  });
}

// The voice packet types are printed without presence flags, so true is passed and a zero still
// appears.
void print_fields(Fields& f, const PingPacket& ping) {
  f.opt("timestamp", true, ping.timestamp);
}

void print_fields(Fields& f, const AudioPacket& audio) {
  f.opt("target", true, unsigned{audio.target});
  f.opt("session", true, audio.session);
  f.opt("sequence", true, audio.sequence);
  std::visit(
      [&](const auto& payload) {
        using Payload = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<Payload, Opus>) {
          f.key("payload");
          braced(f.out(), "Opus", [&](Fields& opus) {
            opus.key("frame");
            append_binary(opus.out(), payload.frame);
            opus.opt("terminator", true, payload.terminator);
          });
        } else if constexpr (std::is_same_v<Payload, CeltAlpha>) {
          print_frames(f, "CeltAlpha", payload.frames);
        } else if constexpr (std::is_same_v<Payload, Speex>) {
          print_frames(f, "Speex", payload.frames);
        } else {
          // Taken by whatever alternative the tests above did not match; a further one with a
          // frames member would compile and be labelled CeltBeta, so add a test for it.
          print_frames(f, "CeltBeta", payload.frames);
        }
      },
      audio.payload);
  // The position is shown as raw hex, not decoded, and left out when the packet has none.
  if (audio.position) {
    f.key("position");
    append_binary(f.out(), *audio.position);
  }
}

void print_fields(Fields& f, const UDPTunnel& tunnel) {
  f.key("packet");
  std::visit(
      [&](const auto& packet) {
        using Packet = std::decay_t<decltype(packet)>;
        // Two kinds are told apart here: whatever is not a PingPacket is labelled Audio. A
        // tunnelled ping with timestamp 7 prints as UDPTunnel { packet: Ping { timestamp: 7 } }.
        const std::string_view kind = std::is_same_v<Packet, PingPacket> ? "Ping" : "Audio";
        braced(f.out(), kind, [&](Fields& inner) { print_fields(inner, packet); });
      },
      tunnel.packet);
}

// The type number has to be printed here, since name() gives just "Other": a type 26 frame with
// bytes 1 and 2 prints as Other { type: 26, payload: <0102> }.
void print_fields(Fields& f, const Other& other) {
  f.opt("type", true, other.type);
  f.key("payload");
  append_binary(f.out(), other.payload);
}

}  // namespace

std::string to_string(const ControlMessage& message) {
  std::string out;
  braced(out, message.name(), [&](Fields& f) {
    // The visit picks the print_fields overload for the alternative held, so adding an alternative
    // without an overload fails to compile rather than printing nothing.
    std::visit([&](const auto& body) { print_fields(f, body); }, message.as_variant());
  });
  return out;
}

}  // namespace vorna::mumble_wire
