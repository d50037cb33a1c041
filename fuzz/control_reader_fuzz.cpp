// links: vorna_mumble_wire
// Feeds arbitrary bytes to the control frame decoder in arbitrary read sizes. Checks that
// the result does not depend on how the bytes were split, and that every decoded message
// (UDPTunnel aside: its two directions differ) survives encode and decode unchanged.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mumble_wire/control_frame.h"

namespace {

using vorna::mumble_wire::ControlChannelError;
using vorna::mumble_wire::ControlFrameDecoder;
using vorna::mumble_wire::ControlMessage;
using vorna::mumble_wire::UDPTunnel;

struct Outcome {
  std::vector<std::string> messages;
  std::string error;  // empty: the stream ended cleanly
  bool operator==(const Outcome&) const = default;
};

void check_round_trip(const ControlMessage& message) {
  if (std::holds_alternative<UDPTunnel>(message.as_variant())) return;
  std::vector<std::uint8_t> frame;
  append_control_frame(message, frame);
  ControlFrameDecoder decoder;
  decoder.feed(frame);
  auto again = decoder.next();
  if (!again || to_string(*again) != to_string(message) || decoder.buffered() != 0) {
    __builtin_trap();
  }
}

// chunk_sizes cycles; an empty list feeds everything at once.
Outcome decode(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> chunk_sizes) {
  Outcome outcome;
  ControlFrameDecoder decoder;
  try {
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < stream.size(); ++i) {
      std::size_t chunk = stream.size() - offset;
      if (!chunk_sizes.empty()) chunk = std::min<std::size_t>(chunk, chunk_sizes[i % chunk_sizes.size()] % 64 + 1);
      decoder.feed(stream.subspan(offset, chunk));
      offset += chunk;
      while (auto message = decoder.next()) {
        check_round_trip(*message);
        outcome.messages.push_back(to_string(*message));
      }
    }
    decoder.finish();
  } catch (const ControlChannelError& e) {
    outcome.error = e.what();
    if (outcome.error.empty()) __builtin_trap();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says how many of the following bytes are read sizes.
  const std::size_t sizes = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::span<const std::uint8_t> chunk_sizes(data + 1, sizes);
  const std::span<const std::uint8_t> stream(data + 1 + sizes, size - 1 - sizes);
  if (decode(stream, {}) != decode(stream, chunk_sizes)) __builtin_trap();
  return 0;
}
