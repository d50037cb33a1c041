/*
 * Converts voice packets between structs and wire bytes. Encoding appends to a byte vector,
 * opening with one byte that holds the type in its top three bits and the target in the low five.
 * Decoding walks the input through a Cursor whose view shrinks as fields are taken, so fields must
 * be read in wire order. Decoding expects a session varint that encoding never writes, so an
 * encoded audio packet would be misread by decode_voice_packet. Both directions share the varint
 * functions.
 */
#include "mumble_wire/voice_packet.h"

#include <bit>
#include <cmath>
#include <type_traits>

namespace vorna::mumble_wire {
namespace {

// The decode errors keep the wording a Mumble server's peers are used to seeing in logs.
constexpr const char* kFillError = "failed to fill whole buffer";
constexpr const char* kEofError = "unexpected end of file";
constexpr const char* kTypeError = "unknown voice packet type";

constexpr std::uint8_t kPingType = 1;
// Shares a varint with the Opus frame length and sits just above its thirteen bits: a 40-byte
// frame with the terminator set has the header 0x2000 | 40 = 0x2028, sent as 0xA0 0x28.
constexpr std::uint64_t kOpusTerminatorBit = 0x2000;

// Consumes the front of a byte span; the varint fields and the payload bodies fail with
// different texts when the packet runs short, so the caller names the error.
class Cursor {
 public:
  // Holds a view and copies nothing, so the bytes must outlive the cursor.
  explicit Cursor(std::span<const std::uint8_t> bytes) : rest_(bytes) {}

  std::uint8_t byte(const char* error_if_short) {
    if (rest_.empty()) throw VoicePacketError(error_if_short);
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  void skip(std::uint64_t count, const char* error_if_short) {
    // Compared in 64 bits before the cast below narrows count, so a huge length from the wire
    // throws instead of being cut down to a small one.
    if (count > rest_.size()) throw VoicePacketError(error_if_short);
    rest_ = rest_.subspan(static_cast<std::size_t>(count));
  }
  std::vector<std::uint8_t> bytes(std::uint64_t count, const char* error_if_short) {
    if (count > rest_.size()) throw VoicePacketError(error_if_short);
    std::vector<std::uint8_t> taken(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(count));
    rest_ = rest_.subspan(static_cast<std::size_t>(count));
    return taken;
  }
  // read_varint takes the span by reference, so this moves the cursor on as well. Running short
  // here gives kFillError, while payload bodies give kEofError.
  std::int64_t varint() { return read_varint(rest_); }
  std::span<const std::uint8_t> rest() const { return rest_; }

 private:
  std::span<const std::uint8_t> rest_;
};

std::uint64_t read_big_endian(std::span<const std::uint8_t>& in, std::size_t count) {
  if (in.size() < count) throw VoicePacketError(kFillError);
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | in[i];
  in = in.subspan(count);
  return value;
}

// Writes the low count bytes, highest first: 0x12345 with count 2 gives 0x23 0x45. In the varint
// forms the bits above them already sit in the prefix byte.
void write_big_endian(std::uint64_t value, std::size_t count, std::vector<std::uint8_t>& out) {
  for (std::size_t i = count; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

template <typename T>
constexpr std::uint8_t type_code_of() {
  if constexpr (std::is_same_v<T, CeltAlpha>) {
    return 0;
  } else if constexpr (std::is_same_v<T, Speex>) {
    return 2;
  } else if constexpr (std::is_same_v<T, CeltBeta>) {
    return 3;
  } else {
    // A payload type added to the variant fails to compile here until it gets a code of its own.
    // Code 1 is absent above because it marks a ping.
    static_assert(std::is_same_v<T, Opus>);
    return 4;
  }
}

// CELT and Speex bodies: each frame behind a length byte whose top bit says "another follows".
void write_frame_list(const std::vector<std::vector<std::uint8_t>>& frames, std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const bool more = i + 1 < frames.size();
    out.push_back(static_cast<std::uint8_t>((more ? 0x80 : 0x00) | (frames[i].size() & 0x7F)));
    out.insert(out.end(), frames[i].begin(), frames[i].end());
  }
}

std::vector<std::vector<std::uint8_t>> read_frame_list(Cursor& in) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (;;) {
    // A head of 0x83 means three bytes and then another frame; 0x03 means three bytes and the end
    // of the list.
    const std::uint8_t head = in.byte(kEofError);
    if (frames.size() < kMaxKeptLegacyFrames) {
      frames.push_back(in.bytes(head & 0x7F, kEofError));
    } else {
      // Frames over the limit are still stepped over, so the cursor stops where the position bytes
      // begin.
      in.skip(head & 0x7F, kEofError);
    }
    if ((head & 0x80) == 0) return frames;
  }
}

VoicePayload read_payload(std::uint8_t type_code, Cursor& in) {
  switch (type_code) {
    case 0: return CeltAlpha{read_frame_list(in)};
    case 2: return Speex{read_frame_list(in)};
    case 3: return CeltBeta{read_frame_list(in)};
    // Only code 4 gets here: decode_voice_packet has already handled 1 and refused anything above
    // 4.
    default: {
      // Read unsigned, so a negative varint becomes a huge length and runs out of bytes.
      const auto header = static_cast<std::uint64_t>(in.varint());
      Opus opus;
      opus.terminator = (header & kOpusTerminatorBit) != 0;
      opus.frame = in.bytes(header & ~kOpusTerminatorBit, kEofError);
      return opus;
    }
  }
}

}  // namespace

void write_varint(std::int64_t value, std::vector<std::uint8_t>& out) {
  if (value < 0) {
    if (value >= -4) {
      // ~value maps -1 ... -4 to 0 ... 3, which fits in the prefix byte itself: -1 is 0xFC and -4
      // is 0xFF.
      out.push_back(static_cast<std::uint8_t>(0xFC | (~value & 0x03)));
      return;
    }
    // The value is complemented, not negated, because negating the smallest int64 would overflow.
    // -5 goes out as 0xF8 0x04.
    out.push_back(0xF8);
    value = ~value;  // at least 4 now, written in one of the positive forms below
  }
  const auto v = static_cast<std::uint64_t>(value);
  if (v < 0x80) {
    out.push_back(static_cast<std::uint8_t>(v));
  } else if (v < 0x4000) {
    // The prefix byte carries the bits that don't fit in the bytes after it: 300 is 0x12C, so it
    // becomes 0x81 0x2C.
    out.push_back(static_cast<std::uint8_t>(0x80 | (v >> 8)));
    write_big_endian(v, 1, out);
  } else if (v < 0x200000) {
    out.push_back(static_cast<std::uint8_t>(0xC0 | (v >> 16)));
    write_big_endian(v, 2, out);
  } else if (v < 0x10000000) {
    out.push_back(static_cast<std::uint8_t>(0xE0 | (v >> 24)));
    write_big_endian(v, 3, out);
  } else if (v <= 0xFFFFFFFF) {
    out.push_back(0xF0);
    write_big_endian(v, 4, out);
  } else {
    out.push_back(0xF4);
    write_big_endian(v, 8, out);
  }
}

std::int64_t read_varint(std::span<const std::uint8_t>& in) {
  // A chain of 0xF8 prefixes complements once per prefix; counting them instead of recursing
  // keeps a hostile packet of thousands of prefixes from exhausting the stack.
  bool complement = false;
  // Only a 0xF8 ... 0xFB prefix goes round again; every other first byte ends in a return or a
  // throw. The tests run in ascending order, so each needs only its upper bound.
  for (;;) {
    if (in.empty()) throw VoicePacketError(kFillError);
    const std::uint8_t first = in.front();
    in = in.subspan(1);
    std::uint64_t value = 0;
    if (first < 0x80) {
      value = first;
    } else if (first < 0xC0) {
      value = (std::uint64_t{first} & 0x3F) << 8 | read_big_endian(in, 1);
    } else if (first < 0xE0) {
      value = (std::uint64_t{first} & 0x1F) << 16 | read_big_endian(in, 2);
    } else if (first < 0xF0) {
      value = (std::uint64_t{first} & 0x0F) << 24 | read_big_endian(in, 3);
    } else if (first < 0xF4) {
      value = read_big_endian(in, 4);
    } else if (first < 0xF8) {
      value = read_big_endian(in, 8);
    } else if (first < 0xFC) {
      complement = !complement;
      continue;
    } else {
      // The reverse of the one-byte negatives: 0xFD gives ~1, which is -2 once cast to signed.
      value = ~std::uint64_t{first & 0x03u};
    }
    return static_cast<std::int64_t>(complement ? ~value : value);
  }
}

void encode_voice_packet(const LegacyVoicePacket& packet, std::vector<std::uint8_t>& out) {
  if (const auto* ping = std::get_if<PingPacket>(&packet)) {
    out.push_back(kPingType << 5);
    // A timestamp beyond the int64 range is written as a negative varint; the decoder's cast back
    // to unsigned restores the same bits.
    write_varint(static_cast<std::int64_t>(ping->timestamp), out);
    return;
  }
  const auto& audio = std::get<AudioPacket>(packet);
  std::visit(
      [&](const auto& payload) {
        using Payload = std::decay_t<decltype(payload)>;
        out.push_back(static_cast<std::uint8_t>(type_code_of<Payload>() << 5 | (audio.target & 0x1F)));
        write_varint(static_cast<std::int64_t>(audio.sequence), out);
        if constexpr (std::is_same_v<Payload, Opus>) {
          const std::uint64_t header = payload.frame.size() | (payload.terminator ? kOpusTerminatorBit : 0);
          write_varint(static_cast<std::int64_t>(header), out);
          out.insert(out.end(), payload.frame.begin(), payload.frame.end());
        } else {
          write_frame_list(payload.frames, out);
        }
      },
      audio.payload);
  // Nothing marks where the position starts or how long it is, so it has to stay last: the decoder
  // takes whatever follows the payload.
  if (audio.position) out.insert(out.end(), audio.position->begin(), audio.position->end());
}

std::vector<std::uint8_t> encode_voice_packet(const LegacyVoicePacket& packet) {
  std::vector<std::uint8_t> out;
  if (const auto* audio = std::get_if<AudioPacket>(&packet)) {
    // The 32 spare bytes cover the type byte, both varints and a 12-byte position, so a usual
    // packet needs one allocation.
    if (const auto* opus = std::get_if<Opus>(&audio->payload)) out.reserve(opus->frame.size() + 32);
  }
  encode_voice_packet(packet, out);
  return out;
}

LegacyVoicePacket decode_voice_packet(std::span<const std::uint8_t> bytes) {
  Cursor in(bytes);
  const std::uint8_t header = in.byte(kFillError);
  const std::uint8_t type_code = header >> 5;
  if (type_code == kPingType) return PingPacket{static_cast<std::uint64_t>(in.varint())};
  // Checked before any varint is read, so 0xA0 (code 5) reports an unknown type even when nothing
  // follows it.
  if (type_code > 4) throw VoicePacketError(kTypeError);

  AudioPacket audio;
  audio.target = header & 0x1F;
  // Keeps the low 32 bits of the varint.
  audio.session = static_cast<std::uint32_t>(static_cast<std::uint64_t>(in.varint()));
  audio.sequence = static_cast<std::uint64_t>(in.varint());
  audio.payload = read_payload(type_code, in);
  if (!in.rest().empty()) audio.position.emplace(in.rest().begin(), in.rest().end());
  return audio;
}

std::optional<Position> read_position(const std::optional<std::vector<std::uint8_t>>& position) {
  if (!position || position->size() < 12) return std::nullopt;
  float xyz[3];
  for (int axis = 0; axis < 3; ++axis) {
    const std::uint8_t* p = position->data() + 4 * axis;
    // Assembled by shifts, so the result doesn't depend on the machine's byte order: 00 00 80 3F
    // gives 0x3F800000, which is 1.0.
    const std::uint32_t bits = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                               std::uint32_t{p[3]} << 24;
    xyz[axis] = std::bit_cast<float>(bits);
    // One NaN or infinity discards all three axes. Bytes after the twelfth are ignored.
    if (!std::isfinite(xyz[axis])) return std::nullopt;
  }
  return Position{xyz[0], xyz[1], xyz[2]};
}

std::vector<std::uint8_t> position_bytes(float x, float y, float z) {
  std::vector<std::uint8_t> out;
  out.reserve(12);
  for (const float value : {x, y, z}) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return out;
}

}  // namespace vorna::mumble_wire
