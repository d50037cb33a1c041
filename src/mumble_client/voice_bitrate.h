#pragma once
// Our voice's bit rate within what the server lets one player send. The server counts every
// voice packet whole, with its IP, UDP and crypt headers, against its bandwidth setting
// (murmurd: 72000 bit/s unless the operator changed it) and drops a talker's packets, for
// everyone, while the last few seconds came to more. Our 10 ms frames at 32000 bit/s with a
// position come to about 72800: on a default server they were dropped now and then, and
// often on a busy machine whose packets leave in clumps. So the encoder follows the limit the
// server announces (ServerSync, ServerConfig), keeping a tenth in hand.

#include <cstdint>

#include "audio/send/encoder_task.h"

namespace vorna::mumble_client {

// What the server counts for a voice packet besides its Opus bytes: IPv4 and UDP headers and
// the crypt's 4 bytes (32), our header, a sequence of up to 4 bytes, the Opus length and the
// position (up to 19), and one spare.
inline constexpr std::uint32_t voice_packet_overhead_bytes = 52;

// The Opus bit rate for a server's max_bandwidth in bit/s (0: no limit): 32000 when that fits,
// else a tenth under what fits, never under 6000 (the codec's useful floor; below it the
// server drops some of our voice whatever we do).
std::int32_t voice_bitrate_for(std::uint32_t max_bandwidth);

// Sets the bit rate for max_bandwidth; logs when it changes.
void follow_server_bandwidth(audio::VoiceBitrate& bitrate, std::uint32_t max_bandwidth);

}  // namespace vorna::mumble_client
