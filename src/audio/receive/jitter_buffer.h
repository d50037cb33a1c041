#pragma once
// One speaker's jitter buffer, between the network and the mix. It runs entirely on the
// playback thread: packets are placed by sequence number (a late one still in time is put in
// its place; one whose turn has passed is dropped), decoded when their turn comes, and a
// missing frame is made up by the codec (from the next packet's redundancy when it carries
// some), once: concealment played while waiting for a frame stands in for it if it turns out
// lost. The delay it keeps follows the arrival jitter it measures: it starts at 60 ms, rises
// at once after late arrivals and sinks slowly while a burst plays, and between bursts goes
// straight to what the network needs; never below one render plus 10 ms, and a frame or two
// more while packets get lost (its floor), and never above 300 ms unless the floor itself is
// higher (see target_ceiling). A backlog (a stall released in a burst, clock drift) is shed by
// shortening speech at pitch-matched seams instead of being kept; what a held-up playback
// thread missed is dropped at once;
// a small shortfall is bridged by lengthening it. A speaker whose packets stop is concealed
// for a moment, faded out and ended; the next burst waits for the target again.
//
// Times are given by the caller (any steady clock in microseconds), so the buffer can be
// driven by a synthetic clock. Nothing here allocates or locks after construction.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/receive/arrival_jitter.h"
#include "audio/dsp/opus_codec.h"
#include "audio/dsp/pcm_fifo.h"

namespace vorna::audio {

// The server relays voice in datagrams of at most 1024 bytes, which bounds a payload.
inline constexpr std::size_t max_voice_payload = 1024;

// One received voice packet as the buffer keeps it.
struct ReceivedFrame {
  std::uint64_t sequence = 0;  // counts 10 ms frames
  std::int64_t arrival_us = 0;
  bool terminator = false;  // the sender's last frame before it stopped
  std::uint16_t size = 0;
  std::array<std::uint8_t, max_voice_payload> bytes{};

  std::span<const std::uint8_t> payload() const { return std::span(bytes.data(), size); }
};

struct JitterCounters {
  std::uint32_t concealed = 0;         // frames lost (or undecodable) and made up
  std::uint32_t late_dropped = 0;      // frames that arrived after their turn
  std::uint32_t reordered = 0;         // frames that arrived after a later one, still in time
  std::uint32_t underruns = 0;         // times the speaker ran out while playing
  std::uint64_t backlog_removed = 0;   // samples shed to bring the delay back to the target
};

enum class SpeakerPhase : std::uint8_t { idle, priming, playing };

class JitterBuffer {
 public:
  static constexpr std::size_t frame_samples = 480;  // 10 ms at 48 kHz
  static constexpr std::size_t window_frames = 64;   // 640 ms of packets held at most
  static constexpr std::size_t initial_target = 2880;
  static constexpr std::size_t max_target = 14400;  // 300 ms
  static constexpr std::size_t max_render = 960;
  // The target's floor: what the device takes at once, 10 ms more, and while packets get lost
  // a frame (above 1 % lately) or two (above 10 %) more.
  static constexpr std::size_t floor_margin = 480;
  static constexpr std::size_t max_loss_margin = 2 * frame_samples;

  // The most the target reaches while the device takes `take` samples at once: 300 ms, or the
  // highest floor when that is higher (a device that takes more than 270 ms at once). The network's
  // jitter is then not added at all, but the floor is never cut: below the take the device
  // would run dry at every take, and without the frames held for loss the packet after a lost
  // one would come too late for its redundancy, as with any device.
  static constexpr std::size_t target_ceiling(std::size_t take) {
    return std::max(max_target, take + floor_margin + max_loss_margin);
  }

  // Throws "opus decoder init: ..." when no decoder can be made.
  JitterBuffer();

  void insert(const ReceivedFrame& frame);
  // Fills out (48 kHz mono, at most max_render samples) with this speaker's next
  // samples; false, with out silent, while the speaker is not playing. When nobody can hear
  // the speaker (out of range, in another cell, turned down to nothing), audible is false:
  // everything runs on time as usual (the delay, the counters, the stream's end), but
  // nothing is decoded and out is silent, which is most of the cost; the decoder starts
  // afresh when they are heard again.
  bool render(std::span<float> out, std::int64_t now_us, bool audible = true);

  SpeakerPhase phase() const { return phase_; }
  std::size_t depth_samples() const;
  std::size_t target_samples() const { return static_cast<std::size_t>(target_); }
  const JitterCounters& counters() const { return counters_; }

 private:
  struct Slot {
    bool occupied = false;
    std::uint8_t frames = 1;
    ReceivedFrame packet;
  };

  Slot& slot(std::uint64_t sequence) { return slots_[sequence % window_frames]; }
  bool holds(std::uint64_t sequence) const {
    const Slot& s = slots_[sequence % window_frames];
    return s.occupied && s.packet.sequence == sequence;
  }
  void start_stream(std::uint64_t sequence);
  void clear_slots();
  void end_stream();
  void skip_to(std::uint64_t sequence);
  std::size_t floor_samples() const;
  void note_render(std::size_t n, std::int64_t now_us);
  void note_frame(bool lost);
  void update_target(std::size_t n);
  void observe_level(std::size_t n);
  bool ready_to_play(std::int64_t now_us) const;
  bool produce_frame();
  void produce_available(std::size_t wanted);
  void conceal_into_pcm(std::span<const std::uint8_t> next_packet);
  bool decode_into_pcm(std::span<const std::uint8_t> packet, std::size_t frames);
  void bring_decoder_in_step();
  void shed_or_bridge(std::size_t n);
  void drop_what_a_hold_up_missed(std::int64_t since_last_render_us);

  OpusDecoderHandle decoder_;
  std::array<Slot, window_frames> slots_{};
  PcmFifo pcm_;
  ArrivalJitter jitter_;
  JitterCounters counters_;

  SpeakerPhase phase_ = SpeakerPhase::idle;
  std::uint64_t next_sequence_ = 0;   // the next frame to decode
  std::uint64_t newest_end_ = 0;      // one past the newest frame received
  std::uint64_t newest_sequence_ = 0;
  std::int64_t last_arrival_us_ = 0;
  bool terminated_ = false;           // the sender's terminator frame was decoded
  bool audible_ = true;               // of the render running now
  bool decoder_stale_ = false;        // packets went by undecoded since it last decoded
  std::size_t concealed_run_ = 0;     // samples concealed in a row
  std::size_t waited_frames_ = 0;     // frames concealed while waiting since the last decoded one
  double loss_rate_ = 0.0;            // share of frames lost lately

  double target_ = initial_target;
  double render_size_ = frame_samples;  // the most the mix takes at once, lately
  std::size_t render_cluster_ = 0;
  std::size_t previous_cluster_ = frame_samples;
  std::int64_t last_render_us_ = 0;

  // Depth seen at each render over the current quarter second.
  std::size_t window_min_ = 0;
  double window_sum_ = 0;
  std::size_t window_renders_ = 0;
  std::size_t window_samples_ = 0;
  std::size_t backlog_ = 0;          // samples to shed
  bool shortfall_ = false;           // one lengthening wanted
  double shed_budget_ = 0;           // samples the shedding may take by now
};

}  // namespace vorna::audio
