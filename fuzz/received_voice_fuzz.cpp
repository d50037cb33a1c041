// links: vorna_audio vorna_mumble_wire vorna_state vorna_logging
// The received-voice path end to end, on a synthetic clock: voice packets from a handful of
// speakers (real Opus frames from libopus, damaged ones, arbitrary payloads, arbitrary
// datagrams) go through the intake, each speaker's inbox, its jitter buffer, the decoder,
// concealment, time splicing and the positional mix, as the session hands them over. The input
// is a script: it also chooses the sequence numbers, when each packet arrives (a small network
// of its own delays, losses and duplicates), when the clock moves, how much the device takes at
// once, where the listener stands, which cell it is in and what the server announces.
//
// Checks, after every step:
// - every rendered sample is written, finite and within [-1, 1];
// - with no speaker holding a place, the mix is silence;
// - at most 64 speakers hold a place, and only ones whose packets reached the mix since they
//   last left and within the last minute (the place is given back after a minute of silence);
// - no speaker buffers more than its window of packets plus its decoded samples;
// - a speaker's delay target stays within its ceiling for the largest take the device made:
//   300 ms, or the buffer's floor when that is higher (the take, 10 ms, and two frames held
//   while packets get lost);
// - a speaker's gains are within [0, 1], its range within (0, 10000], its position finite;
// - the total of underruns never goes back.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <opus/opus.h>
#include <spdlog/spdlog.h>

#include "audio/receive/jitter_buffer.h"
#include "audio/receive/mixer.h"
#include "audio/dsp/pcm_fifo.h"
#include "audio/receive/voice_intake.h"
#include "logging/log.h"
#include "mumble_wire/voice_packet.h"
#include "state/bridge_state.h"

using namespace vorna;
using audio::JitterBuffer;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// ---- Real Opus packets, encoded once per process --------------------------------------------

// A few seconds' worth of what senders really produce: the bridge's own setting, SILK with
// in-band redundancy (so that a loss can be recovered from the next packet), CELT in short
// frames, clipping input, silence under DTX, packets longer than the decoder's 60 ms of room,
// stereo. Each is a run of consecutive frames of one continuous signal.
struct StreamRecipe {
  int application;
  int frame_samples;  // at 48 kHz
  int bitrate;
  int channels;
  bool fec;
  bool dtx;
  enum Signal { voice, square, noise, silence } signal;
};

constexpr std::array<StreamRecipe, 10> kStreams = {{
    {OPUS_APPLICATION_VOIP, 480, 32000, 1, false, false, StreamRecipe::voice},
    {OPUS_APPLICATION_VOIP, 960, 16000, 1, true, false, StreamRecipe::voice},
    {OPUS_APPLICATION_VOIP, 2880, 12000, 1, true, false, StreamRecipe::voice},
    {OPUS_APPLICATION_RESTRICTED_LOWDELAY, 120, 64000, 1, false, false, StreamRecipe::voice},
    {OPUS_APPLICATION_AUDIO, 240, 48000, 1, false, false, StreamRecipe::square},
    {OPUS_APPLICATION_AUDIO, 1920, 24000, 1, false, false, StreamRecipe::voice},
    {OPUS_APPLICATION_VOIP, 480, 32000, 1, false, true, StreamRecipe::silence},
    {OPUS_APPLICATION_AUDIO, 5760, 32000, 1, false, false, StreamRecipe::voice},
    {OPUS_APPLICATION_AUDIO, 960, 64000, 2, false, false, StreamRecipe::square},
    {OPUS_APPLICATION_VOIP, 480, 32000, 1, false, false, StreamRecipe::noise},
}};
constexpr std::size_t kFramesPerStream = 8;

using Packet = std::vector<std::uint8_t>;

float sample_of(StreamRecipe::Signal signal, std::size_t t, std::uint32_t& noise_state) {
  const double seconds = static_cast<double>(t) / 48000.0;
  switch (signal) {
    case StreamRecipe::voice: {
      // A voiced sound: a 160 Hz fundamental with falling harmonics and a slow vibrato.
      const double f0 = 160.0 * (1.0 + 0.02 * std::sin(2 * 3.14159265358979 * 5.0 * seconds));
      double v = 0;
      for (int h = 1; h <= 8; ++h) v += std::sin(2 * 3.14159265358979 * f0 * h * seconds) / h;
      return static_cast<float>(0.3 * v);
    }
    case StreamRecipe::square:
      return (t / 80) % 2 ? 1.0f : -1.0f;  // 300 Hz at full scale
    case StreamRecipe::noise:
      noise_state = noise_state * 1664525u + 1013904223u;
      return static_cast<float>(static_cast<std::int32_t>(noise_state)) / 2147483648.0f * 0.9f;
    case StreamRecipe::silence:
      return 0.0f;
  }
  return 0.0f;
}

std::vector<Packet> encode_stream(const StreamRecipe& recipe) {
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(48000, recipe.channels, recipe.application, &error);
  check(error == OPUS_OK && encoder);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(recipe.bitrate));
  opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(recipe.fec ? 1 : 0));
  opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(recipe.fec ? 30 : 0));
  opus_encoder_ctl(encoder, OPUS_SET_DTX(recipe.dtx ? 1 : 0));

  std::vector<Packet> packets;
  std::vector<float> pcm(static_cast<std::size_t>(recipe.frame_samples * recipe.channels));
  std::array<std::uint8_t, 4000> out{};
  std::uint32_t noise_state = 12345;
  std::size_t t = 0;
  for (std::size_t frame = 0; frame < kFramesPerStream; ++frame) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(recipe.frame_samples); ++i, ++t) {
      const float s = sample_of(recipe.signal, t, noise_state);
      for (int c = 0; c < recipe.channels; ++c) pcm[i * recipe.channels + c] = c == 0 ? s : -s;
    }
    const int bytes = opus_encode_float(encoder, pcm.data(), recipe.frame_samples, out.data(),
                                        static_cast<opus_int32>(out.size()));
    check(bytes > 0 && static_cast<std::size_t>(bytes) <= audio::max_voice_payload);
    packets.emplace_back(out.begin(), out.begin() + bytes);
  }
  opus_encoder_destroy(encoder);
  return packets;
}

const std::vector<std::vector<Packet>>& streams() {
  static const std::vector<std::vector<Packet>> all = [] {
    std::vector<std::vector<Packet>> made;
    for (const StreamRecipe& recipe : kStreams) made.push_back(encode_stream(recipe));
    return made;
  }();
  return all;
}

// ---- The script -------------------------------------------------------------------------------

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
  float raw_float() {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = bits << 8 | byte();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  std::vector<std::uint8_t> take(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  std::string text() {
    const std::uint8_t choice = byte();
    static const char* const names[] = {"unknown", "Whiterun", "Riverwood", ""};
    if (choice < 0xC0) return names[choice % 4];
    const auto bytes = take(choice & 0x3F);
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// ---- The rig ----------------------------------------------------------------------------------

// The mixer's clock for render(): the script's time.
std::int64_t g_now_us = 0;
std::int64_t script_clock() { return g_now_us; }

constexpr std::int64_t kStartUs = 1'000'000'000'000;  // a steady clock some days after boot
constexpr std::array<std::uint32_t, 6> kSessions = {1, 2, 3, 4, 0x7FFFFFFF, 0xFFFFFFFF};
constexpr std::array<std::size_t, 13> kRenderSizes = {480, 960, 441, 1, 10, 256, 1024, 2048, 4096, 8192, 479, 481, 2880};
// Bounds on one input's work (samples rendered times the speakers holding a place, packets
// sent), so that the fuzzer spends its time on many short stories rather than a few long ones.
constexpr std::size_t kMaxMixWork = 48000 * 8;
constexpr std::size_t kMaxPackets = 1000;

// What the speakers' buffers may hold at most: a window of packets and the decoded samples.
constexpr double kMaxDepthMs = static_cast<double>(audio::PcmFifo::capacity +
                                                   JitterBuffer::window_frames * JitterBuffer::frame_samples) / 48.0;

struct Sender {
  std::uint64_t next_sequence = 0;
};

struct Announced {
  std::optional<float> range;
  std::optional<std::uint64_t> cell;  // its key, as the roster keeps it
  state::PlayerVolume volume;         // the listener's own for this speaker, as the API clamps it
};

class Rig {
 public:
  Rig() { g_now_us = kStartUs; }

  bool exhausted() const { return mix_work_ >= kMaxMixWork || packets_ >= kMaxPackets; }

  // The network: a packet leaves now and arrives after delay_us.
  void send(mumble_wire::AudioPacket packet, std::int64_t delay_us) {
    ++packets_;
    if (delay_us <= 0) {
      receive(packet);
    } else {
      in_flight_.emplace(g_now_us + delay_us, std::move(packet));
    }
  }

  // Moves the clock forward, delivering what arrives on the way at its arrival time.
  void advance(std::int64_t delta_us) {
    const std::int64_t until = g_now_us + delta_us;
    while (!in_flight_.empty() && in_flight_.begin()->first <= until) {
      auto first = in_flight_.begin();
      g_now_us = std::max(g_now_us, first->first);
      const mumble_wire::AudioPacket packet = std::move(first->second);
      in_flight_.erase(first);
      receive(packet);
    }
    g_now_us = until;
  }

  // As the session does with a decoded datagram from the server.
  void receive(const mumble_wire::AudioPacket& packet) {
    std::optional<audio::SpeakerPosition> position;
    if (const auto read = mumble_wire::read_position(packet.position)) {
      position = audio::SpeakerPosition{read->x, read->y, read->z};
    }
    const auto known = roster_.find(packet.session);
    const Announced none;
    const Announced& announced = known == roster_.end() ? none : known->second;
    intake_.intake(&mixer_, packet, position, announced.range, announced.cell, announced.volume, g_now_us);

    if (reaches_mix(packet)) {
      // The mix gives the places of speakers silent for over a minute back before it looks
      // for this one's.
      std::erase_if(may_hold_, [](const auto& entry) { return g_now_us - entry.second > audio::speaker_release_us; });
      may_hold_[packet.session] = g_now_us;
    }
    check_table();
  }

  void leave(std::uint32_t session) {
    mixer_.remove_speaker(session);
    may_hold_.erase(session);
    check(!mixer_.speaker(session));
    check_table();
  }

  void render(std::size_t n) {
    const std::size_t speakers = mixer_.speakers().size();
    const bool nobody = speakers == 0;
    left_.assign(n, 7.0f);
    right_.assign(n, -7.0f);
    mixer_.render(left_, right_, scratch_);
    // (A NaN fails every comparison, so "within [-1, 1]" also says "finite"; the sentinels
    // above say "written".)
    const float bound = nobody ? 0.0f : 1.0f;
    for (const std::vector<float>* side : {&left_, &right_}) {
      for (const float sample : *side) check(std::fabs(sample) <= bound);
    }
    // What the device takes at once (renders under 2 ms apart) sets the speakers' floor.
    if (g_now_us - last_render_us_ > 2000) cluster_ = 0;
    last_render_us_ = g_now_us;
    cluster_ += n;
    largest_take_ = std::max(largest_take_, cluster_);
    mix_work_ += n * std::max<std::size_t>(speakers, 1);
    check_table();
  }

  void announce(std::uint32_t session, Announced announced) { roster_[session] = std::move(announced); }
  void place_listener(state::ListenerPos pos) {
    last_pos_ = pos;
    position_->post({.pos = last_pos_, .cell = last_cell_});
  }
  void enter_cell(std::string cell) {
    last_cell_ = std::move(cell);
    position_->post({.pos = last_pos_, .cell = last_cell_});
  }

  Sender& sender(std::uint32_t session) { return senders_[session]; }

 private:
  // The intake's own filter: what it hands to the mix at all.
  static bool reaches_mix(const mumble_wire::AudioPacket& packet) {
    const auto* opus = std::get_if<mumble_wire::Opus>(&packet.payload);
    return opus && !opus->frame.empty() && opus->frame.size() <= audio::max_voice_payload &&
           audio::OpusDecoderHandle::packet_samples(opus->frame) >= 0;
  }

  void check_table() {
    const auto all = mixer_.speakers();
    check(all.size() <= audio::max_speakers);
    // (Before its first render a buffer reckons with a take of one frame.)
    const double ceiling_ms =
        static_cast<double>(JitterBuffer::target_ceiling(std::max(largest_take_, JitterBuffer::frame_samples))) / 48.0;
    for (const audio::SpeakerSnapshot& s : all) {
      check(may_hold_.contains(s.session));
      check(s.depth_ms >= 0 && s.depth_ms <= kMaxDepthMs);
      check(s.target_ms > 0 && s.target_ms <= ceiling_ms);
      // Distance and direction give at most 1; the listener's own volume for the player up to 2.
      constexpr float loudest = state::PlayerVolume::max_volume;
      check(s.gain.left >= 0.0f && s.gain.left <= loudest && s.gain.right >= 0.0f && s.gain.right <= loudest);
      if (s.range) check(*s.range > 0.0f && *s.range <= state::max_range_units);
      if (s.position) check(std::isfinite(s.position->x) && std::isfinite(s.position->y) && std::isfinite(s.position->z));
    }
    check(mixer_.priming_count() <= all.size());
    const std::uint32_t underruns = mixer_.total_underruns();
    check(underruns >= underruns_);
    underruns_ = underruns;
  }

  std::shared_ptr<state::PlayerPosition> position_ = std::make_shared<state::PlayerPosition>();
  // What the game posted last: a position and a cell always come together.
  state::ListenerPos last_pos_;
  std::string last_cell_ = "unknown";
  audio::Mixer mixer_{position_, script_clock};
  audio::VoiceIntake intake_;
  audio::RenderScratch scratch_;
  std::vector<float> left_, right_;

  std::multimap<std::int64_t, mumble_wire::AudioPacket> in_flight_;
  std::map<std::uint32_t, Announced> roster_;
  std::map<std::uint32_t, Sender> senders_;
  std::map<std::uint32_t, std::int64_t> may_hold_;  // session -> its last packet that reached the mix
  std::uint32_t underruns_ = 0;
  std::int64_t last_render_us_ = 0;
  std::size_t cluster_ = 0;
  std::size_t largest_take_ = 0;
  std::size_t mix_work_ = 0;
  std::size_t packets_ = 0;
};

std::size_t frames_in(std::span<const std::uint8_t> payload) {
  const int samples = audio::OpusDecoderHandle::packet_samples(payload);
  return samples > 0 ? std::max<std::size_t>(1, static_cast<std::size_t>(samples) / JitterBuffer::frame_samples) : 1;
}

mumble_wire::AudioPacket voice_packet(std::uint32_t session, std::uint64_t sequence, Packet payload, bool terminator) {
  mumble_wire::AudioPacket packet;
  packet.session = session;
  packet.sequence = sequence;
  packet.payload = mumble_wire::Opus{std::move(payload), terminator};
  return packet;
}

// One packet from a speaker: its sequence number, payload, terminator, position and delay.
void packet_step(Rig& rig, Script& script) {
  const std::uint32_t session = kSessions[script.byte() % kSessions.size()];
  const std::uint8_t flags = script.byte();
  Sender& sender = rig.sender(session);
  std::uint64_t sequence = sender.next_sequence;
  switch (flags & 3) {
    case 1: sequence += static_cast<std::int8_t>(script.byte()); break;  // reordered, late, or a gap
    case 2: sequence = script.u64(); break;                               // anything the wire can say
    case 3: sequence = static_cast<std::uint64_t>(-static_cast<std::int64_t>(script.byte())); break;  // a negative varint
    default: break;
  }

  Packet payload;
  const std::uint8_t choice = script.byte();
  if (choice < 0xC0) {
    const auto& stream = streams()[choice % streams().size()];
    payload = stream[script.byte() % stream.size()];
    if (flags & 0x04) {  // damaged on the way
      const std::uint8_t where = script.byte();
      payload[where % payload.size()] ^= script.byte();
    }
    if (flags & 0x08) payload.resize(script.byte() % payload.size() + 1);  // cut short
  } else {
    payload = script.take(script.byte() + ((choice & 1) ? 800 : 0));  // up to 1055 bytes
  }
  sender.next_sequence = sequence + frames_in(payload);

  mumble_wire::AudioPacket packet = voice_packet(session, sequence, std::move(payload), flags & 0x10);
  if (flags & 0x20) {
    const std::uint8_t form = script.byte();
    if (form < 0x80) {
      const auto near = [&] { return static_cast<float>(static_cast<std::int8_t>(script.byte())) * 40.0f; };
      const float x = near(), y = near(), z = near();
      packet.position = mumble_wire::position_bytes(x, y, z);
    } else {
      packet.position = script.take(form % 16);  // short, or any bits
    }
  }
  rig.send(std::move(packet), (flags & 0x40) ? static_cast<std::int64_t>(script.byte()) * 500 : 0);
}

// Arbitrary bytes as a datagram from the server, handled as the session does.
void datagram_step(Rig& rig, Script& script) {
  const auto bytes = script.take(script.byte() + 1);
  mumble_wire::LegacyVoicePacket packet;
  try {
    packet = mumble_wire::decode_voice_packet(bytes);
  } catch (const mumble_wire::VoicePacketError&) {
    return;
  }
  if (auto* audio = std::get_if<mumble_wire::AudioPacket>(&packet)) rig.send(std::move(*audio), 0);
}

// A speaker talks for a while over a network of the script's making while the device plays:
// the sender's pace (its clock may drift), each packet's delay, loss or duplication, and the
// device's take.
void talk_step(Rig& rig, Script& script) {
  const std::uint32_t session = kSessions[script.byte() % kSessions.size()];
  const std::size_t count = script.byte() % 64 + 1;
  const auto& stream = streams()[script.byte() % streams().size()];
  const std::uint8_t pace = script.byte();
  const std::int64_t drift_us = static_cast<std::int64_t>(static_cast<std::int8_t>(script.byte())) * 20;
  struct Take {
    std::size_t samples;
    std::int64_t every_us;
  };
  constexpr std::array<Take, 4> takes = {{{480, 10000}, {960, 20000}, {1024, 21333}, {240, 5000}}};
  const Take take = takes[pace & 3];

  Sender& sender = rig.sender(session);
  std::int64_t next_send = g_now_us;
  for (std::size_t i = 0; i < count && !rig.exhausted(); ++i) {
    const Packet& payload = stream[i % stream.size()];
    const std::size_t frames = frames_in(payload);
    const std::uint64_t sequence = sender.next_sequence;
    sender.next_sequence += frames;
    const bool last = i + 1 == count && (pace & 0x80);
    const std::uint8_t fate = script.byte();
    if (fate < 232) {
      rig.send(voice_packet(session, sequence, payload, last), static_cast<std::int64_t>(fate) * 250);
    } else if (fate >= 244) {  // arrives twice
      rig.send(voice_packet(session, sequence, payload, last), 0);
      rig.send(voice_packet(session, sequence, payload, last), static_cast<std::int64_t>(fate - 243) * 5000);
    }  // else lost
    next_send += std::max<std::int64_t>(1000, static_cast<std::int64_t>(frames) * (10000 + drift_us));
    while (g_now_us < next_send && !rig.exhausted()) {
      rig.advance(take.every_us);
      rig.render(take.samples);
    }
  }
}

void announce_step(Rig& rig, Script& script) {
  const std::uint32_t session = kSessions[script.byte() % kSessions.size()];
  const std::uint8_t what = script.byte();
  Announced announced;
  switch (what & 3) {
    case 1: announced.range = script.raw_float(); break;  // any bits: NaN, inf, negative, tiny
    case 2: announced.range = (what & 4) ? 400.0f : 20000.0f; break;
    default: break;
  }
  if (what & 0x10) announced.cell = state::cell_key(script.text());
  // Turned down, up or muted by the player: a muted speaker's packets are never decoded.
  if (what & 0x20) announced.volume = {static_cast<float>(script.byte()) / 127.5f, (what & 0x40) != 0};
  rig.announce(session, std::move(announced));
}

void listener_step(Rig& rig, Script& script) {
  const std::uint8_t form = script.byte();
  if (form < 0x40) {
    // No post: the mix goes on with what it knows (no position at first).
  } else if (form < 0xC0) {
    const auto near = [&] { return static_cast<float>(static_cast<std::int8_t>(script.byte())) * 40.0f; };
    const float x = near(), y = near(), z = near();
    rig.place_listener(state::ListenerPos{x, y, z, static_cast<float>(script.byte()) * 0.05f});
  } else {
    // The HTTP API refuses positions that are not finite; anything else may come.
    const state::ListenerPos pos{script.raw_float(), script.raw_float(), script.raw_float(), script.raw_float()};
    if (std::isfinite(pos.x) && std::isfinite(pos.y) && std::isfinite(pos.z) && std::isfinite(pos.yaw)) {
      rig.place_listener(pos);
    }
  }
}

// Many sessions send one packet each: the table fills up.
void crowd_step(Rig& rig, Script& script) {
  const std::size_t count = script.byte() % 80 + 1;
  const auto& stream = streams()[0];
  for (std::size_t i = 0; i < count; ++i) {
    const auto session = static_cast<std::uint32_t>(1000 + i);
    Sender& sender = rig.sender(session);
    rig.send(voice_packet(session, sender.next_sequence++, stream[i % stream.size()], false), 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The intake reports each undecodable payload; thousands of those lines a second say
  // nothing here.
  logging::get(logging::Target::mumble_client).set_level(spdlog::level::off);
  streams();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig rig;
  Script script(data, size);
  while (!script.done() && !rig.exhausted()) {
    switch (script.byte() % 11) {
      case 0: packet_step(rig, script); break;
      case 1: datagram_step(rig, script); break;
      case 2: rig.advance(static_cast<std::int64_t>(script.byte()) * 500); break;           // up to 127 ms
      case 3: rig.advance((static_cast<std::int64_t>(script.byte()) + 1) * 1'000'000); break;  // up to 256 s
      case 4: rig.render(kRenderSizes[script.byte() % kRenderSizes.size()]); break;
      case 5: talk_step(rig, script); break;
      case 6: rig.leave(kSessions[script.byte() % kSessions.size()]); break;
      case 7: announce_step(rig, script); break;
      case 8: listener_step(rig, script); break;
      case 9: rig.enter_cell(script.text()); break;
      default: crowd_step(rig, script); break;
    }
  }
  return 0;
}
