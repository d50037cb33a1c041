// links: vorna_mumble_wire
// Decodes arbitrary bytes as a voice packet from the server: anything may be refused with a
// VoicePacketError, nothing may crash, and what decodes must survive our own encoder.
#include <cstdlib>

#include "mumble_wire/voice_packet.h"

using namespace vorna::mumble_wire;

namespace {

// Our writer's limits; the reader accepts larger lengths than the writer can express.
bool writable(const AudioPacket& audio) {
  const auto* opus = std::get_if<Opus>(&audio.payload);
  return !opus || opus->frame.size() < 0x2000;
}

std::vector<std::uint8_t> as_from_server(const std::vector<std::uint8_t>& client_form, std::uint32_t session) {
  std::vector<std::uint8_t> out{client_form.front()};
  write_varint(session, out);
  out.insert(out.end(), client_form.begin() + 1, client_form.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  {
    std::span<const std::uint8_t> in = bytes;
    try {
      read_varint(in);
    } catch (const VoicePacketError&) {
    }
  }

  LegacyVoicePacket packet;
  try {
    packet = decode_voice_packet(bytes);
  } catch (const VoicePacketError&) {
    return 0;
  }
  auto encoded = encode_voice_packet(packet);
  if (const auto* audio = std::get_if<AudioPacket>(&packet)) {
    read_position(audio->position);
    if (!writable(*audio)) return 0;
    encoded = as_from_server(encoded, audio->session);
  }
  if (!(decode_voice_packet(encoded) == packet)) std::abort();
  return 0;
}
