#pragma once
// Mumble's control framing without any I/O: a 6-byte header (type, u16 big-endian; payload
// length, u32 big-endian) and the payload. ControlFrameDecoder cuts frames out of a growable
// receive buffer and decodes them; append_control_frame serialises one message onto a send
// buffer. The Asio reader and writer (control_reader.h, control_writer.h) sit on top.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "mumble_wire/control_message.h"

namespace vorna::mumble_wire {

inline constexpr std::size_t kControlHeaderSize = 6;
// The largest payload we accept; the peer announcing more is refused before it arrives.
inline constexpr std::uint32_t kMaxControlPayload = 0x7FFFFF;

// A control-channel failure that is not an I/O error: "packet too long",
// "bytes remaining on stream", or a payload that does not decode (the codec's text).
class ControlChannelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ControlFrameDecoder {
 public:
  // Copies received bytes into the buffer.
  void feed(std::span<const std::uint8_t> bytes);

  // For reading straight into the buffer: room for at least min_bytes more, then commit
  // how many were actually written there.
  std::span<std::uint8_t> prepare(std::size_t min_bytes);
  void commit(std::size_t written);

  // The next complete message, or nullopt when more bytes are needed. Throws
  // ControlChannelError; after that the decoder must not be used again.
  std::optional<ControlMessage> next();

  // Called at the end of the stream: throws "bytes remaining on stream" when part of a
  // frame is still buffered.
  void finish() const;

  std::size_t buffered() const { return end_ - begin_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // one past the last received byte
};

// Decodes one payload of the given type (UDPTunnel as a server-to-client voice packet, types
// above 25 as Other). Throws ControlChannelError.
ControlMessage decode_control_payload(std::uint16_t type, std::span<const std::uint8_t> payload);

// Appends the frame of message to out: header, then the body (the client-to-server voice
// packet for UDPTunnel, the protobuf encoding otherwise, the raw payload for Other).
void append_control_frame(const ControlMessage& message, std::vector<std::uint8_t>& out);

}  // namespace vorna::mumble_wire
