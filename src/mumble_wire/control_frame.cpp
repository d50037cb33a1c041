/*
 * Turns a byte stream into control messages and back. Received bytes enter through feed, or
 * through prepare and commit, and lie in one buffer between begin_ and end_; next takes one frame
 * off the front and hands its payload to the table entry for its type. decode_control_payload uses
 * the same table without the buffer. Call next until it returns nullopt to drain what has arrived,
 * and finish after that, at the end of the stream.
 */
#include "mumble_wire/control_frame.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

namespace vorna::mumble_wire {

namespace {

// After a large frame (a user's avatar texture, say) the buffer gives its memory back once
// it runs empty, instead of holding megabytes for the rest of the connection.
constexpr std::size_t kRetainedBufferBytes = 256 * 1024;

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Instantiated once per known type: type 1 goes to the voice codec, the others to protobuf. A
// VoicePacketError is rethrown as ControlChannelError, so bad payloads of either kind reach the
// caller as one exception type. The cast to int loses nothing for payloads from next, which caps
// them at 0x7FFFFF.
template <std::size_t Type>
ControlMessage decode_as(std::span<const std::uint8_t> payload) {
  if constexpr (Type == 1) {
    try {
      return ControlMessage{std::in_place_index<1>, UDPTunnel{decode_voice_packet(payload)}};
    } catch (const VoicePacketError& e) {
      throw ControlChannelError(e.what());
    }
  } else {
    using Message = std::variant_alternative_t<Type, ControlMessageVariant>;
    Message message;
    // Parsing "partial" and checking required fields ourselves keeps protobuf from logging
    // to stderr; the refusal is the same as a strict parse.
    if (!message.ParsePartialFromArray(payload.data(), static_cast<int>(payload.size()))) {
      throw ControlChannelError("invalid " + std::string(message_type_name(Type)) +
                                " message: malformed protobuf encoding");
    }
    if (!message.IsInitialized()) {
      throw ControlChannelError("invalid " + std::string(message_type_name(Type)) +
                                " message: a required field is missing");
    }
    return ControlMessage{std::in_place_index<Type>, std::move(message)};
  }
}

using Decoder = ControlMessage (*)(std::span<const std::uint8_t>);

// Expands to one function pointer per index, so entry n decodes type n. The table ends at type 25,
// hence the range test before each lookup.
template <std::size_t... Types>
constexpr std::array<Decoder, sizeof...(Types)> make_decoders(std::index_sequence<Types...>) {
  return {&decode_as<Types>...};
}

constexpr auto kDecoders = make_decoders(std::make_index_sequence<kLastKnownMessageType + 1>{});

}  // namespace

void ControlFrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()).data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

// Returns the whole spare tail, which may exceed min_bytes. Moving or resizing makes an earlier
// span stale, so write and commit before calling again.
std::span<std::uint8_t> ControlFrameDecoder::prepare(std::size_t min_bytes) {
  if (buffer_.size() - end_ < min_bytes) {
    // Only a partial frame is ever left in front of end_, so the move stays small.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() - end_ < min_bytes) {
      // Doubling keeps repeated growth cheap, and the max covers a single large request: with size
      // 4096 and end_ 100, asking for 5000 gives 8192, asking for 9000 gives 9100.
      buffer_.resize(std::max(end_ + min_bytes, buffer_.size() * 2));
    }
  }
  return {buffer_.data() + end_, buffer_.size() - end_};
}

void ControlFrameDecoder::commit(std::size_t written) {
  end_ += std::min(written, buffer_.size() - end_);
}

std::optional<ControlMessage> ControlFrameDecoder::next() {
  if (buffered() < kControlHeaderSize) return std::nullopt;
  const std::uint8_t* header = buffer_.data() + begin_;
  const auto type = static_cast<std::uint16_t>((header[0] << 8) | header[1]);
  const std::uint32_t length = read_be32(header + 2);
  if (length > kMaxControlPayload) throw ControlChannelError("packet too long");
  // Nothing is consumed until the whole frame is here, so the header is simply parsed again on the
  // next call.
  if (buffered() < kControlHeaderSize + length) return std::nullopt;

  const std::span<const std::uint8_t> payload(header + kControlHeaderSize, length);
  begin_ += kControlHeaderSize + length;
  // payload points into buffer_, so the message must be built before the buffer is released below.
  ControlMessage message = type <= kLastKnownMessageType
                               ? kDecoders[type](payload)
                               : ControlMessage{Other{type, {payload.begin(), payload.end()}}};
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (buffer_.size() > kRetainedBufferBytes) buffer_ = {};
  }
  return message;
}

void ControlFrameDecoder::finish() const {
  if (buffered() > 0) throw ControlChannelError("bytes remaining on stream");
}

ControlMessage decode_control_payload(std::uint16_t type, std::span<const std::uint8_t> payload) {
  if (type > kLastKnownMessageType) return Other{type, {payload.begin(), payload.end()}};
  return kDecoders[type](payload);
}

void append_control_frame(const ControlMessage& message, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  out.resize(start + kControlHeaderSize);
  std::visit(
      [&](const auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, UDPTunnel>) {
          encode_voice_packet(body.packet, out);
        } else if constexpr (std::is_same_v<Body, Other>) {
          out.insert(out.end(), body.payload.begin(), body.payload.end());
        } else {
          // ByteSizeLong also caches the nested sizes the serialiser relies on, so the message
          // must not change between the two calls.
          const std::size_t size = body.ByteSizeLong();
          out.resize(out.size() + size);
          body.SerializeWithCachedSizesToArray(out.data() + out.size() - size);
        }
      },
      message.as_variant());

  // The body length is known only now, so the header space reserved above is filled last. A type 3
  // frame with a 5-byte body starts 00 03 00 00 00 05.
  const std::size_t length = out.size() - start - kControlHeaderSize;
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    out.resize(start);
    throw std::length_error("control message body does not fit a 32-bit length");
  }
  const std::uint16_t type = message.type();
  std::uint8_t* header = out.data() + start;
  header[0] = static_cast<std::uint8_t>(type >> 8);
  header[1] = static_cast<std::uint8_t>(type);
  header[2] = static_cast<std::uint8_t>(length >> 24);
  header[3] = static_cast<std::uint8_t>(length >> 16);
  header[4] = static_cast<std::uint8_t>(length >> 8);
  header[5] = static_cast<std::uint8_t>(length);
}

}  // namespace vorna::mumble_wire
