#pragma once
// Thin owners of libopus encoder and decoder states, fixed to what the bridge speaks:
// 48000 Hz mono, 10 ms frames out, up to 60 ms decoded per packet. Failures throw
// std::runtime_error whose text begins with the step ("opus decode: ...").

#include <opus/opus.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vorna::audio {

inline constexpr std::uint32_t opus_rate = 48000;
inline constexpr std::size_t opus_frame_samples = 480;        // 10 ms
inline constexpr std::size_t opus_max_packet_bytes = 4000;
inline constexpr std::size_t opus_max_decoded_samples = 2880;  // 60 ms
inline constexpr std::int32_t opus_bitrate = 32000;
inline constexpr std::int32_t opus_lowest_bitrate = 6000;
// The loss the encoder prepares for: each packet carries a coarse copy of the one before it
// (in-band forward error correction), so a single lost packet is rebuilt from the next one.
inline constexpr int opus_expected_loss_percent = 10;
// The encoder's search effort (0-10; the codec's default is 10). 7 costs three quarters of
// 10 per frame (123 against 166 µs on the test machine); below 7 what the decoder makes up
// for a lost packet fades much sooner (with bursty loss, twice as many silences of 20 ms
// and more). A talking bridge runs beside a game for hours.
inline constexpr int opus_complexity = 7;

class OpusEncoderHandle {
 public:
  // VoIP application mode at 32000 bit/s and complexity 7, with in-band redundancy for the
  // expected loss (0: none); every other setting stays at the codec's default.
  // Throws "opus encoder init: <codec text>".
  explicit OpusEncoderHandle(int expected_loss_percent = opus_expected_loss_percent);
  // A new average bit rate for the frames from now on (clamped to 6000 … 32000 bit/s).
  void set_bitrate(std::int32_t bits_per_second);
  // Encodes one 480-sample frame into out; returns the byte count. Throws "opus encode: ...".
  std::size_t encode(std::span<const std::int16_t, opus_frame_samples> frame, std::span<std::uint8_t> out);

 private:
  struct Free {
    void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
  };
  std::unique_ptr<OpusEncoder, Free> encoder_;
};

class OpusDecoderHandle {
 public:
  // Throws "opus decoder init: <codec text>".
  OpusDecoderHandle();
  // Decodes one packet without forward error correction; returns the samples written.
  // An empty packet is refused. Throws "opus decode: ...".
  std::size_t decode(std::span<const std::uint8_t> packet, std::span<std::int16_t> out);

  // The forms the playback path uses: they never throw or allocate and return the samples
  // written, or a negative libopus error code.
  // Decodes a packet into out (at most out.size() samples).
  int decode_float(std::span<const std::uint8_t> packet, std::span<float> out);
  // Recovers the frame *before* `next_packet` from the redundancy that packet carries, or
  // conceals it when it carries none; out.size() is the frame's length.
  int recover_from_next(std::span<const std::uint8_t> next_packet, std::span<float> out);
  // The codec's own loss concealment for out.size() samples (a multiple of 2.5 ms).
  int conceal(std::span<float> out);
  // Forgets what earlier packets left in the decoder, as if it were new.
  void reset();

  // Samples a packet decodes to at 48 kHz, or a negative error code for a malformed one.
  static int packet_samples(std::span<const std::uint8_t> packet);

 private:
  struct Free {
    void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
  };
  std::unique_ptr<OpusDecoder, Free> decoder_;
};

// "opus decode: <codec text>" for a libopus error code: what decode() throws, and what the
// receiving side logs for a packet that packet_samples() refuses.
std::string opus_decode_failure(int code);

}  // namespace vorna::audio
