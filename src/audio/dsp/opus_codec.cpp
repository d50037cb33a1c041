/*
 * Wraps libopus so that its error codes surface in two ways: construction, encode() and decode()
 * turn them into exceptions, while the float methods hand them back to the caller. The decoder
 * carries state from packet to packet, so one handle serves one stream, in order. For a lost
 * packet, recover_from_next() fills the gap first, and the same packet is then decoded normally.
 */
#include "audio/dsp/opus_codec.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vorna::audio {
namespace {

constexpr const char* decode_step = "opus decode: ";

[[noreturn]] void fail(const char* step, int code) { throw std::runtime_error(std::string(step) + opus_strerror(code)); }

}  // namespace

OpusEncoderHandle::OpusEncoderHandle(int expected_loss_percent) {
  int error = OPUS_OK;
  encoder_.reset(opus_encoder_create(opus_rate, 1, OPUS_APPLICATION_VOIP, &error));
  // A null encoder without an error code is reported as an allocation failure, so the text never
  // reads as success.
  if (error != OPUS_OK || !encoder_) fail("opus encoder init: ", error != OPUS_OK ? error : OPUS_ALLOC_FAIL);
  // The results are deliberately ignored: these values are always accepted at 48 kHz mono.
  opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(opus_bitrate));
  opus_encoder_ctl(encoder_.get(), OPUS_SET_COMPLEXITY(opus_complexity));
  // With the default of 10, redundancy is on and tuned for 10 % loss; with 0 it is off.
  opus_encoder_ctl(encoder_.get(), OPUS_SET_INBAND_FEC(expected_loss_percent > 0 ? 1 : 0));
  opus_encoder_ctl(encoder_.get(), OPUS_SET_PACKET_LOSS_PERC(expected_loss_percent));
}

void OpusEncoderHandle::set_bitrate(std::int32_t bits_per_second) {
  // A request for 64000 becomes 32000, and one for 1000 becomes 6000.
  opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(std::clamp(bits_per_second, opus_lowest_bitrate, opus_bitrate)));
}

std::size_t OpusEncoderHandle::encode(std::span<const std::int16_t, opus_frame_samples> frame,
                                      std::span<std::uint8_t> out) {
  const opus_int32 bytes = opus_encode(encoder_.get(), frame.data(), static_cast<int>(frame.size()), out.data(),
                                       static_cast<opus_int32>(out.size()));
  if (bytes < 0) fail("opus encode: ", bytes);
  return static_cast<std::size_t>(bytes);
}

OpusDecoderHandle::OpusDecoderHandle() {
  int error = OPUS_OK;
  decoder_.reset(opus_decoder_create(opus_rate, 1, &error));
  if (error != OPUS_OK || !decoder_) fail("opus decoder init: ", error != OPUS_OK ? error : OPUS_ALLOC_FAIL);
}

std::size_t OpusDecoderHandle::decode(std::span<const std::uint8_t> packet, std::span<std::int16_t> out) {
  // libopus takes a zero-length packet as a lost one and would return concealment audio as if
  // decoding had worked.
  if (packet.empty()) throw std::runtime_error(std::string(decode_step) + "empty packet");
  const int samples = opus_decode(decoder_.get(), packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                                  static_cast<int>(out.size()), 0);
  if (samples < 0) fail(decode_step, samples);
  return static_cast<std::size_t>(samples);
}

int OpusDecoderHandle::decode_float(std::span<const std::uint8_t> packet, std::span<float> out) {
  // Refused for the same reason as in decode(), but as a code, since this path must not throw.
  if (packet.empty()) return OPUS_INVALID_PACKET;
  return opus_decode_float(decoder_.get(), packet.data(), static_cast<opus_int32>(packet.size()), out.data(),
                           static_cast<int>(out.size()), 0);
}

int OpusDecoderHandle::recover_from_next(std::span<const std::uint8_t> next_packet, std::span<float> out) {
  if (next_packet.empty()) return conceal(out);
  // The final 1 asks for the redundant copy of the previous frame, so out must span exactly the
  // missing duration.
  return opus_decode_float(decoder_.get(), next_packet.data(), static_cast<opus_int32>(next_packet.size()),
                           out.data(), static_cast<int>(out.size()), 1);
}

int OpusDecoderHandle::conceal(std::span<float> out) {
  // A null packet signals loss; out.size() sets how much is made up, so 480 samples give 10 ms.
  return opus_decode_float(decoder_.get(), nullptr, 0, out.data(), static_cast<int>(out.size()), 0);
}

void OpusDecoderHandle::reset() { opus_decoder_ctl(decoder_.get(), OPUS_RESET_STATE); }

int OpusDecoderHandle::packet_samples(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return OPUS_INVALID_PACKET;
  // Reads only the packet's header, so no decoder state is touched; a 20 ms packet gives 960.
  return opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()), opus_rate);
}

std::string opus_decode_failure(int code) { return std::string(decode_step) + opus_strerror(code); }

}  // namespace vorna::audio
