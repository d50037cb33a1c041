#pragma once
// Mumble's legacy voice packet format (UDP datagrams and UDPTunnel bodies) and its varint.
// We write the client-to-server form and read the server-to-client form; both are pure
// functions of their input.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace vorna::mumble_wire {

// A packet that does not decode. what() is one of "failed to fill whole buffer",
// "unexpected end of file" or "unknown voice packet type".
class VoicePacketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A CELT or Speex list keeps at most this many frames; the rest are checked and skipped. A real
// packet holds a handful (a datagram has room for at most ~1000 one-byte frames), while an 8 MB
// tunnelled packet of empty frames would otherwise become millions of small vectors. We play
// Opus only, so legacy frames are never decoded anyway.
inline constexpr std::size_t kMaxKeptLegacyFrames = 1024;

struct CeltAlpha {
  std::vector<std::vector<std::uint8_t>> frames;
  friend bool operator==(const CeltAlpha&, const CeltAlpha&) = default;
};
struct Speex {
  std::vector<std::vector<std::uint8_t>> frames;
  friend bool operator==(const Speex&, const Speex&) = default;
};
struct CeltBeta {
  std::vector<std::vector<std::uint8_t>> frames;
  friend bool operator==(const CeltBeta&, const CeltBeta&) = default;
};
struct Opus {
  std::vector<std::uint8_t> frame;
  bool terminator = false;
  friend bool operator==(const Opus&, const Opus&) = default;
};
using VoicePayload = std::variant<CeltAlpha, Speex, CeltBeta, Opus>;

struct PingPacket {
  std::uint64_t timestamp = 0;
  friend bool operator==(const PingPacket&, const PingPacket&) = default;
};
struct AudioPacket {
  std::uint8_t target = 0;     // 0..31
  std::uint32_t session = 0;   // only in packets from the server
  std::uint64_t sequence = 0;
  VoicePayload payload{};
  std::optional<std::vector<std::uint8_t>> position{};  // every byte after the payload
  friend bool operator==(const AudioPacket&, const AudioPacket&) = default;
};
using LegacyVoicePacket = std::variant<PingPacket, AudioPacket>;

// Appends the Mumble varint of value to out.
void write_varint(std::int64_t value, std::vector<std::uint8_t>& out);
// Reads one varint from the front of in and advances in past it. Throws VoicePacketError
// ("failed to fill whole buffer") when in ends inside the varint.
std::int64_t read_varint(std::span<const std::uint8_t>& in);

// Client-to-server form (no session field). Cannot fail. The program's own packets keep
// target 0 and the Opus terminator false. The format has room for an Opus frame of at most
// 0x1FFF bytes and CELT/Speex frames of at most 127 bytes; our encoder's frames are far smaller.
std::vector<std::uint8_t> encode_voice_packet(const LegacyVoicePacket& packet);
// Appends to out, so a caller can reserve room for a crypt header in front of the packet.
void encode_voice_packet(const LegacyVoicePacket& packet, std::vector<std::uint8_t>& out);
// Server-to-client form. Throws VoicePacketError.
LegacyVoicePacket decode_voice_packet(std::span<const std::uint8_t> bytes);

// The speaker's x, y, z when position holds at least 12 bytes of three finite
// little-endian floats; otherwise the packet carries no usable position.
struct Position {
  float x, y, z;
  friend bool operator==(const Position&, const Position&) = default;
};
std::optional<Position> read_position(const std::optional<std::vector<std::uint8_t>>& position);
// The 12 bytes we attach: x, y, z as little-endian floats.
std::vector<std::uint8_t> position_bytes(float x, float y, float z);

}  // namespace vorna::mumble_wire
