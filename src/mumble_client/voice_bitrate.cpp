/*
 * Turns the server's bandwidth limit into an Opus bit rate by taking the fixed cost of each packet
 * off its share, and stores the result where the encoder's rate is kept.
 */
#include "mumble_client/voice_bitrate.h"

#include <algorithm>
#include <cmath>

#include "audio/dsp/opus_codec.h"
#include "logging/log.h"
#include "logging/log_texts.h"

namespace vorna::mumble_client {

namespace {
constexpr double packets_per_second = 100;  // one per 10 ms frame
constexpr double kept_in_hand = 0.1;        // the encoder's variable rate and packets leaving in clumps
}  // namespace

std::int32_t voice_bitrate_for(std::uint32_t max_bandwidth) {
  if (max_bandwidth == 0) return audio::opus_bitrate;
  const double bytes_per_packet = max_bandwidth / 8.0 / packets_per_second;
  // At 72000 bit/s a packet may have 90 bytes, 38 of them Opus: 30400 bit/s, or 27360 after the
  // tenth. Under 41600 this is negative, hence the signed arithmetic and the floor below.
  const double opus_bits = (bytes_per_packet - voice_packet_overhead_bytes) * 8.0 * packets_per_second;
  if (opus_bits >= audio::opus_bitrate) return audio::opus_bitrate;
  const double fitting = std::floor(opus_bits * (1 - kept_in_hand));
  return static_cast<std::int32_t>(std::max(fitting, static_cast<double>(audio::opus_lowest_bitrate)));
}

void follow_server_bandwidth(audio::VoiceBitrate& bitrate, std::uint32_t max_bandwidth) {
  const std::int32_t chosen = voice_bitrate_for(max_bandwidth);
  // The exchange stores the rate and returns the previous one, so a repeated limit logs nothing.
  if (bitrate.exchange(chosen) == chosen) return;
  logging::get(logging::Target::mumble_client).info(logging::texts::voice_bitrate_for_server, max_bandwidth, chosen);
}

}  // namespace vorna::mumble_client
