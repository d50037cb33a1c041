#pragma once
// Speaks to a JitterBuffer or a Mixer as the network would: a steady tone encoded into 10 ms
// Opus packets with consecutive sequence numbers, each stamped with the arrival time the test
// chooses. One second of packets is encoded once and repeated (a 1 kHz tone has a whole
// number of periods in it), which keeps long simulated runs fast.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/receive/jitter_buffer.h"
#include "audio/receive/mixer.h"
#include "audio/dsp/opus_codec.h"

namespace vorna::audio {

class ToneSpeaker {
 public:
  explicit ToneSpeaker(double amplitude = 0.5, double frequency = 1000.0) {
    OpusEncoderHandle encoder;
    std::array<std::int16_t, opus_frame_samples> pcm{};
    std::array<std::uint8_t, opus_max_packet_bytes> bytes{};
    for (std::size_t frame = 0; frame < 100; ++frame) {
      for (std::size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(frame * opus_frame_samples + i) / 48000.0;
        pcm[i] = static_cast<std::int16_t>(amplitude * 32767.0 * std::sin(2.0 * 3.14159265358979 * frequency * t));
      }
      const std::size_t size = encoder.encode(pcm, bytes);
      loop_.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    }
  }

  // The packet with this sequence number, arriving at arrival_us.
  ReceivedFrame packet(std::uint64_t sequence, std::int64_t arrival_us, bool terminator = false) const {
    ReceivedFrame frame;
    const auto& bytes = loop_[sequence % loop_.size()];
    frame.sequence = sequence;
    frame.arrival_us = arrival_us;
    frame.terminator = terminator;
    frame.size = static_cast<std::uint16_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), frame.bytes.begin());
    return frame;
  }

  // Hands the packet to a mixer as the network side does.
  void deliver(Mixer& mixer, std::uint32_t session, std::uint64_t sequence, std::int64_t arrival_us,
               std::optional<SpeakerPosition> position = std::nullopt, std::optional<float> range = std::nullopt,
               std::optional<std::string> cell = std::nullopt, state::PlayerVolume volume = {}) const {
    const ReceivedFrame frame = packet(sequence, arrival_us);
    VoiceArrival arrival;
    arrival.session = session;
    arrival.frame = &frame;
    arrival.position = position;
    arrival.range = range;
    if (cell) arrival.cell = cell_key(*cell);
    arrival.volume = volume;
    mixer.add_voice(arrival);
  }

 private:
  std::vector<std::vector<std::uint8_t>> loop_;
};

}  // namespace vorna::audio
