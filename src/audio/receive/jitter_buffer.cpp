#include "audio/receive/jitter_buffer.h"

#include <algorithm>
#include <limits>

#include "audio/dsp/time_splice.h"

namespace vorna::audio {
namespace {

constexpr double target_fall_per_sample = 10.0 / 1000;  // 10 ms per second of audio
constexpr double jitter_fraction = 0.95;
constexpr std::size_t level_window = 12000;  // 250 ms of audio between decisions
// Shortening starts above this excess; a lengthening adds less, so the two never chase
// each other.
constexpr std::size_t shed_threshold = 540;
constexpr std::size_t big_backlog = 9600;    // 200 ms: shed twice as fast
constexpr std::size_t restart_backlog = 9600;  // a burst never starts further behind than this
constexpr std::size_t conceal_full = 2880;   // concealment at full level for 60 ms,
constexpr std::size_t conceal_silent = 5760; // faded to nothing by 120 ms,
constexpr std::size_t conceal_end = 6720;    // and the speaker ended at 140 ms
constexpr std::uint64_t warm_up_frames = 10; // decoded unheard before a speaker is heard again
constexpr std::uint64_t far_frames = 4 * JitterBuffer::window_frames;  // a jump this far is a new stream
constexpr std::int64_t cluster_gap_us = 2000;  // renders closer than this count as one take
constexpr std::int64_t held_up_us = 30000;     // renders this much later than usual: the thread was held up
constexpr std::int64_t stale_start_us = 40000;  // a short burst's fragment plays after 40 ms without packets
// Loss, as the share of frames lost lately (about the last two seconds of frames), holds one
// more frame above 1 % and two above 10 %: the packet after a loss is then in hand in time for
// its redundancy to stand in, and a burst of losses does not run the buffer dry.
constexpr double loss_memory_frames = 200.0;
constexpr double some_loss = 0.01;
constexpr double heavy_loss = 0.10;
// Once this many packets were measured, a burst starts at the delay the network needs now,
// not at what the target has not yet sunk from.
constexpr std::uint32_t enough_measured = 100;

template <class T>
void saturating_increment(T& counter) {
  if (counter != std::numeric_limits<T>::max()) ++counter;
}

float conceal_gain(std::size_t position) {
  if (position <= conceal_full) return 1.0f;
  if (position >= conceal_silent) return 0.0f;
  return 1.0f - static_cast<float>(position - conceal_full) / static_cast<float>(conceal_silent - conceal_full);
}

}  // namespace

JitterBuffer::JitterBuffer() = default;

void JitterBuffer::clear_slots() {
  for (Slot& s : slots_) s.occupied = false;
}

void JitterBuffer::start_stream(std::uint64_t sequence) {
  clear_slots();
  pcm_.clear();
  jitter_.restart();
  phase_ = SpeakerPhase::priming;
  next_sequence_ = sequence;
  newest_end_ = sequence;
  newest_sequence_ = sequence;
  terminated_ = false;
  concealed_run_ = 0;
  waited_frames_ = 0;
  backlog_ = 0;
  shortfall_ = false;
}

void JitterBuffer::end_stream() {
  pcm_.clear();
  terminated_ = false;
  concealed_run_ = 0;
  waited_frames_ = 0;
  // Frames of a later burst may already be waiting: they start it.
  for (std::uint64_t s = next_sequence_; s < newest_end_; ++s) {
    if (!holds(s)) continue;
    next_sequence_ = s;
    phase_ = SpeakerPhase::priming;
    jitter_.restart();
    return;
  }
  clear_slots();
  phase_ = SpeakerPhase::idle;
}

void JitterBuffer::skip_to(std::uint64_t sequence) {
  if (sequence <= next_sequence_) return;
  for (std::uint64_t s = next_sequence_; s < sequence && s < next_sequence_ + window_frames; ++s) {
    Slot& old = slot(s);
    if (old.occupied && old.packet.sequence < sequence) old.occupied = false;
  }
  counters_.backlog_removed += (sequence - next_sequence_) * frame_samples;
  next_sequence_ = sequence;
}

void JitterBuffer::insert(const ReceivedFrame& frame) {
  const int samples = OpusDecoderHandle::packet_samples(frame.payload());
  if (samples <= 0) return;  // not an Opus packet we could ever decode
  const auto frames = static_cast<std::uint8_t>(std::clamp<int>(samples / static_cast<int>(frame_samples), 1, 6));
  const std::uint64_t sequence = frame.sequence;

  const bool far_off = sequence > next_sequence_ + far_frames || sequence + far_frames < next_sequence_;
  if (phase_ == SpeakerPhase::idle || far_off) start_stream(sequence);
  jitter_.add(sequence, frame.arrival_us);
  last_arrival_us_ = frame.arrival_us;

  if (holds(sequence)) return;  // a duplicate
  if (sequence < next_sequence_) {
    // Before playback starts, an earlier frame of the burst simply moves the start back.
    if (phase_ == SpeakerPhase::priming && pcm_.size() == 0 && sequence + window_frames > newest_end_) {
      next_sequence_ = sequence;
      saturating_increment(counters_.reordered);
    } else {
      saturating_increment(counters_.late_dropped);
      return;
    }
  } else if (sequence < newest_sequence_) {
    saturating_increment(counters_.reordered);
  }
  // Beyond the window: the oldest frames make room (they are far behind anyway).
  if (sequence + frames > next_sequence_ + window_frames) skip_to(sequence + frames - window_frames);

  Slot& target = slot(sequence);
  target.occupied = true;
  target.frames = frames;
  target.packet.sequence = sequence;
  target.packet.arrival_us = frame.arrival_us;
  target.packet.terminator = frame.terminator;
  target.packet.size = frame.size;
  std::copy_n(frame.bytes.begin(), frame.size, target.packet.bytes.begin());
  newest_end_ = std::max(newest_end_, sequence + frames);
  newest_sequence_ = std::max(newest_sequence_, sequence);
}

std::size_t JitterBuffer::depth_samples() const {
  const std::uint64_t ahead = newest_end_ > next_sequence_ ? newest_end_ - next_sequence_ : 0;
  return pcm_.size() + static_cast<std::size_t>(ahead) * frame_samples;
}

std::size_t JitterBuffer::floor_samples() const {
  const std::size_t for_loss = loss_rate_ > heavy_loss ? max_loss_margin : loss_rate_ > some_loss ? frame_samples : 0;
  return static_cast<std::size_t>(render_size_) + floor_margin + for_loss;
}

void JitterBuffer::note_frame(bool lost) {
  loss_rate_ += ((lost ? 1.0 : 0.0) - loss_rate_) / loss_memory_frames;
}

void JitterBuffer::note_render(std::size_t n, std::int64_t now_us) {
  // The device may take several blocks back to back; what it takes at once is what must be
  // buffered at least. One take larger than the one before says nothing about the device: it
  // is the catch-up after the playback thread was held up. Two in a row do.
  if (now_us - last_render_us_ > cluster_gap_us) {
    previous_cluster_ = render_cluster_;
    render_cluster_ = 0;
  }
  last_render_us_ = now_us;
  render_cluster_ += n;
  const auto cluster = static_cast<double>(std::min(render_cluster_, previous_cluster_));
  render_size_ = cluster > render_size_ ? cluster : render_size_ - (render_size_ - cluster) / 512.0;
}

void JitterBuffer::update_target(std::size_t n) {
  // A device that takes more than the ceiling at once sets the floor above it; the floor wins,
  // loss margin and all (target_ceiling).
  const auto floor = static_cast<double>(floor_samples());
  const double wanted = std::clamp(jitter_.percentile_ms(jitter_fraction) * 48.0 + floor, floor,
                                   std::max(floor, static_cast<double>(max_target)));
  if (wanted >= target_) {
    target_ = wanted;  // late arrivals raise it at once
  } else if (phase_ != SpeakerPhase::playing && jitter_.packets_measured() >= enough_measured) {
    target_ = wanted;  // nothing plays: the next burst starts where the network is now
  } else {
    target_ = std::max(wanted, target_ - target_fall_per_sample * static_cast<double>(n));
  }
}

bool JitterBuffer::ready_to_play(std::int64_t now_us) const {
  const std::size_t depth = depth_samples();
  if (depth == 0) return false;
  if (depth >= static_cast<std::size_t>(target_)) return true;
  // The burst is over (its last frame arrived) or stopped short of the target: play what came.
  if (holds(newest_sequence_) && slots_[newest_sequence_ % window_frames].packet.terminator) return true;
  return now_us - last_arrival_us_ > std::max<std::int64_t>(stale_start_us, static_cast<std::int64_t>(target_ / 48.0 * 1000.0));
}

void JitterBuffer::observe_level(std::size_t n) {
  const std::size_t depth = depth_samples();
  window_min_ = window_renders_ == 0 ? depth : std::min(window_min_, depth);
  window_sum_ += static_cast<double>(depth);
  ++window_renders_;
  window_samples_ += n;
  if (window_samples_ < level_window) return;

  const auto floor = static_cast<double>(floor_samples());
  const double mean = window_sum_ / static_cast<double>(window_renders_);
  const double excess = std::min(static_cast<double>(window_min_) - floor, mean - target_);
  backlog_ = excess > static_cast<double>(shed_threshold) ? static_cast<std::size_t>(excess) : 0;
  // Below the floor with the next render still covered, but not for long: lengthen while
  // there is speech to work with, before an underrun forces a concealment.
  shortfall_ = static_cast<double>(window_min_) < floor && mean < target_;
  window_renders_ = 0;
  window_samples_ = 0;
  window_sum_ = 0;
}

void JitterBuffer::conceal_into_pcm(std::span<const std::uint8_t> next_packet) {
  const std::span<float> space = pcm_.back_space(frame_samples);
  int made = 0;
  if (audible_) {
    bring_decoder_in_step();
    made = next_packet.empty() ? decoder_.conceal(space) : decoder_.recover_from_next(next_packet, space);
  } else {
    decoder_stale_ = true;
  }
  if (made != static_cast<int>(frame_samples)) std::fill(space.begin(), space.end(), 0.0f);
  for (std::size_t i = 0; i < frame_samples; ++i) space[i] *= conceal_gain(concealed_run_ + i);
  // Rebuilt from the next packet's copy, the frame is the speaker's own voice, not a guess.
  if (next_packet.empty()) concealed_run_ += frame_samples;
  pcm_.commit(frame_samples);
}

// Each packet leans on the ones before it (the codec predicts a frame's energy from the last
// one's), so a decoder that starts in the middle of a stream plays its first frames too loud
// or too soft. The packets that went by undecoded are still in their slots until newer ones
// take them: the last few are decoded into nothing first.
void JitterBuffer::bring_decoder_in_step() {
  if (!decoder_stale_) return;
  decoder_stale_ = false;
  decoder_.reset();
  std::array<float, opus_max_decoded_samples> scratch;
  const std::uint64_t from = next_sequence_ > warm_up_frames ? next_sequence_ - warm_up_frames : 0;
  for (std::uint64_t sequence = from; sequence < next_sequence_; ++sequence) {
    const Slot& old = slots_[sequence % window_frames];
    if (old.packet.sequence == sequence && old.packet.size > 0) decoder_.decode_float(old.packet.payload(), scratch);
  }
}

// The packet's samples into the PCM queue: decoded, or as silence of its length when nobody
// hears the speaker. False when it cannot be decoded.
bool JitterBuffer::decode_into_pcm(std::span<const std::uint8_t> packet, std::size_t frames) {
  const std::span<float> space = pcm_.back_space(opus_max_decoded_samples);
  if (!audible_) {
    const int length = OpusDecoderHandle::packet_samples(packet);
    const std::size_t made = length > 0 ? static_cast<std::size_t>(length) : frames * frame_samples;
    std::fill_n(space.begin(), std::min(made, space.size()), 0.0f);
    pcm_.commit(std::min(made, space.size()));
    decoder_stale_ = true;
    return true;
  }
  bring_decoder_in_step();
  const int made = decoder_.decode_float(packet, space);
  if (made <= 0) return false;
  pcm_.commit(static_cast<std::size_t>(made));
  return true;
}

bool JitterBuffer::produce_frame() {
  if (holds(next_sequence_)) {
    Slot& current = slot(next_sequence_);
    const bool decoded = decode_into_pcm(current.packet.payload(), current.frames);
    current.occupied = false;
    next_sequence_ += current.frames;
    waited_frames_ = 0;
    if (decoded) {
      concealed_run_ = 0;
      note_frame(false);
    } else {
      saturating_increment(counters_.concealed);
      note_frame(true);
      conceal_into_pcm({});
    }
    if (current.packet.terminator) terminated_ = true;
    return true;
  }
  if (terminated_ && newest_end_ <= next_sequence_) return false;  // the sender said it stopped
  if (concealed_run_ >= conceal_end) return false;                 // faded out: the speaker ended
  if (newest_end_ > next_sequence_) {
    // A later frame is here, so this one is lost.
    saturating_increment(counters_.concealed);
    note_frame(true);
    ++next_sequence_;
    if (waited_frames_ > 0) {
      // Made up already while we waited for it; making it up again would play the gap twice
      // and fade the voice out.
      --waited_frames_;
      return true;
    }
    // Its redundancy in the next packet, if any, or the codec's concealment fills in.
    const std::uint64_t next = next_sequence_;
    conceal_into_pcm(holds(next) ? slot(next).packet.payload() : std::span<const std::uint8_t>());
    return true;
  }
  // Nothing more has come: stretch with concealment and wait for it (the delay grows). If the
  // frame turns out lost, this stands in for it.
  if (concealed_run_ == 0) saturating_increment(counters_.underruns);
  conceal_into_pcm({});
  ++waited_frames_;
  return true;
}

void JitterBuffer::produce_available(std::size_t wanted) {
  while (pcm_.size() < wanted && pcm_.room() >= opus_max_decoded_samples && newest_end_ > next_sequence_ &&
         produce_frame()) {
  }
}

void JitterBuffer::shed_or_bridge(std::size_t n) {
  if (backlog_ == 0) {
    shed_budget_ = 0;
  } else {
    shed_budget_ += static_cast<double>(n) * (backlog_ > big_backlog ? 0.5 : 0.25);
    const std::size_t amount = std::min<std::size_t>(backlog_, frame_samples);
    if (shed_budget_ >= static_cast<double>(amount)) {
      produce_available(n + amount + 120 + splice_window);
      const std::size_t removed = shorten_front(pcm_, amount);
      backlog_ -= std::min(backlog_, removed);
      shed_budget_ -= static_cast<double>(removed);
      counters_.backlog_removed += removed;
      if (removed == 0) shed_budget_ = 0;
    }
  }
  if (shortfall_) {
    // As much as the decoded speech allows, up to a frame: the shortfall is small by then.
    produce_available(n + frame_samples + 120 + splice_window);
    const std::size_t needs = 120 + splice_window;
    if (pcm_.size() > needs + 121 && lengthen_front(pcm_, std::min(frame_samples, pcm_.size() - needs)) > 0) {
      shortfall_ = false;
    }
  }
}

// The playback thread was held up (a busy machine): the device played nothing for the renders
// it missed, and what should have played meanwhile is past. Kept, it would add the hold-up to
// the delay until shed, seconds later; it goes at once instead, down to the target and 20 ms
// (the device's own dropout hides the seam).
void JitterBuffer::drop_what_a_hold_up_missed(std::int64_t since_last_render_us) {
  const double usual_us = render_size_ / 48.0 * 1000.0;
  if (phase_ != SpeakerPhase::playing || static_cast<double>(since_last_render_us) <= usual_us + held_up_us) return;
  const auto missed = static_cast<std::size_t>((static_cast<double>(since_last_render_us) - usual_us) * 0.048);
  // A device that ran dry asks for its whole buffer at once (30 ms with WASAPI), which the
  // target alone may not cover.
  const std::size_t depth = depth_samples();
  const auto keep = static_cast<std::size_t>(target_) + 2 * frame_samples;
  if (depth <= keep + frame_samples) return;
  std::size_t drop = std::min(missed, depth - keep);
  const std::size_t from_decoded = std::min(drop, pcm_.size());
  pcm_.drop_front(from_decoded);
  counters_.backlog_removed += from_decoded;
  drop -= from_decoded;
  if (drop >= frame_samples) {
    skip_to(next_sequence_ + drop / frame_samples);
    decoder_stale_ = true;  // it resumes further on: brought in step from the frames skipped
  }
}

bool JitterBuffer::render(std::span<float> out, std::int64_t now_us, bool audible) {
  audible_ = audible;
  const std::int64_t since_last_render_us = last_render_us_ == 0 ? 0 : now_us - last_render_us_;
  note_render(out.size(), now_us);
  update_target(out.size());
  if (phase_ == SpeakerPhase::priming && ready_to_play(now_us)) {
    // A burst that starts far behind (the network held it back) starts at its newer part.
    const std::size_t depth = depth_samples();
    const auto limit = static_cast<std::size_t>(target_) + restart_backlog;
    if (depth > limit) skip_to(next_sequence_ + (depth - limit) / frame_samples);
    while (next_sequence_ < newest_end_ && !holds(next_sequence_)) ++next_sequence_;
    phase_ = SpeakerPhase::playing;
    concealed_run_ = 0;
    window_renders_ = window_samples_ = 0;
    window_sum_ = 0;
  }
  if (phase_ != SpeakerPhase::playing) {
    std::fill(out.begin(), out.end(), 0.0f);
    return false;
  }

  drop_what_a_hold_up_missed(since_last_render_us);
  observe_level(out.size());
  shed_or_bridge(out.size());
  bool ended = false;
  while (pcm_.size() < out.size() && pcm_.room() >= opus_max_decoded_samples) {
    if (!produce_frame()) {
      ended = true;
      break;
    }
  }
  const std::size_t have = std::min(pcm_.size(), out.size());
  pcm_.pop_front(out.first(have));
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(have), out.end(), 0.0f);
  if (ended) end_stream();
  return true;
}

}  // namespace vorna::audio
