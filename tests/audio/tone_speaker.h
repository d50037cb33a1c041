#pragma once
// Speaks to a JitterBuffer or a Mixer as the network would: a steady tone encoded into 10 ms
// Opus packets with consecutive sequence numbers, each stamped with the arrival time the test
// chooses. One second of packets is encoded once and repeated (a 1 kHz tone has a whole
// number of periods in it), which keeps long simulated runs fast.

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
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
  explicit ToneSpeaker(double amplitude = 0.5, double frequency = 1000.0,
                       int expected_loss_percent = opus_expected_loss_percent)
      : ToneSpeaker([=](double t) { return amplitude * std::sin(2.0 * pi * frequency * t); }, expected_loss_percent) {}

  // A sustained vowel instead of a tone: a 100 Hz voice with its harmonics shaped by three
  // formants, at `rms`. The codec's speech tools (its redundancy among them) work on it as on a
  // voice; a pure 1 kHz tone is outside the pitch range they model.
  static ToneSpeaker vowel(double rms, int expected_loss_percent = opus_expected_loss_percent) {
    std::vector<double> weights;
    double power = 0;
    for (int h = 1; h <= 40; ++h) {
      const double f = 100.0 * h;
      double w = 0;
      for (const auto& [formant, width] : {std::pair{700.0, 130.0}, {1200.0, 150.0}, {2600.0, 250.0}}) {
        w += 1.0 / (1.0 + std::pow((f - formant) / width, 2.0));
      }
      weights.push_back(w);
      power += w * w / 2.0;
    }
    const double scale = rms / std::sqrt(power);
    return ToneSpeaker(
        [=](double t) {
          double sum = 0;
          for (std::size_t h = 0; h < weights.size(); ++h) {
            sum += weights[h] * std::sin(2.0 * pi * 100.0 * static_cast<double>(h + 1) * t + 0.7 * static_cast<double>(h * h));
          }
          return scale * sum;
        },
        expected_loss_percent);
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
  static constexpr double pi = 3.14159265358979;

  // signal(t) in [-1, 1], t in seconds; whole periods in every 10 ms frame.
  ToneSpeaker(const std::function<double(double)>& signal, int expected_loss_percent) {
    OpusEncoderHandle encoder(expected_loss_percent);
    std::array<std::int16_t, opus_frame_samples> pcm{};
    std::array<std::uint8_t, opus_max_packet_bytes> bytes{};
    // The second second is kept, so that every packet's redundancy (the coarse copy of the one
    // before) is of the packet before it in the loop too.
    for (std::size_t frame = 0; frame < 200; ++frame) {
      for (std::size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(frame * opus_frame_samples + i) / 48000.0;
        pcm[i] = static_cast<std::int16_t>(std::clamp(signal(t), -1.0, 1.0) * 32767.0);
      }
      const std::size_t size = encoder.encode(pcm, bytes);
      if (frame >= 100) loop_.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    }
  }

  std::vector<std::vector<std::uint8_t>> loop_;
};

}  // namespace vorna::audio
