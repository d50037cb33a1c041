#pragma once
// The speaker table and the positional mix. The network side hands every received voice
// packet in (`add_voice`); the playback callback renders the sum at 48 kHz (`render`); the
// diagnostics read each speaker's figures. The two sides share no lock: each speaker's
// packets travel through its own single-producer ring into its jitter buffer, which only
// the playback thread touches, and a speaker's place in the table changes hands through
// an atomic state.
//
// A speaker is heard while its jitter buffer plays, is consumed but silent in another known
// cell, and is attenuated and panned by its distance and direction from the listener. At
// most 64 speakers are held; one silent for a minute, or removed by the server, gives its
// place and memory back. When all places are taken, a speaker the listener would hear takes
// the place of one heard less: first anyone not heard at all (another cell, out of range,
// muted), then whoever has been quiet longest, then the faintest talker if fainter still.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/receive/jitter_buffer.h"
#include "audio/receive/speaker_channel.h"
#include "base/guarded.h"
#include "state/audio_settings.h"
#include "state/player_position.h"


namespace vorna::audio {

inline constexpr std::size_t max_speakers = 64;
inline constexpr std::int64_t speaker_release_us = 60'000'000;  // a minute without packets
// A speaker whose last packet is older than this is not talking now; their place goes
// before any talker's.
inline constexpr std::int64_t speaker_quiet_us = 1'000'000;
// A place handed back for a speaker stays theirs for this long, so that nobody else's packet
// takes it first (the mix lets go of it at its next render).
inline constexpr std::int64_t room_reserved_us = 200'000;

// Microseconds of the steady clock every arrival and render is stamped with.
std::int64_t steady_now_us();
using MixClock = std::int64_t (*)();

struct SpeakerPosition {
  float x = 0, y = 0, z = 0;
  friend bool operator==(const SpeakerPosition&, const SpeakerPosition&) = default;
};

struct StereoGain {
  float left = 1.0f;
  float right = 1.0f;
};

// Where the listener is and where it faces; the yaw's cosine and sine are taken once per render.
struct ListenerView {
  float x = 0, y = 0, z = 0;
  float cos_yaw = 1, sin_yaw = 0;
  static ListenerView facing(float x, float y, float z, float yaw);
};

// Where a speaker stands as the listener sees it: the distance, the same in the horizontal
// plane, and the offset to the listener's right and straight ahead. The mix pans by it and
// the voice page draws its map from it.
struct SpeakerPlace {
  float distance, horizontal, right, ahead;
};
SpeakerPlace place_of(const ListenerView& listener, const SpeakerPosition& speaker);

// Distance attenuation and pan of a speaker at `speaker`; range is the speaker's announced
// range (state::default_voice_range when absent).
StereoGain speaker_gains(const ListenerView& listener, const SpeakerPosition& speaker, std::optional<float> range);

// The playback side's own state between renders: the last listener view and cell it could
// read (the locks around them are only tried, never waited for) and its mixing buffer.
struct RenderScratch {
  std::optional<ListenerView> view;
  std::uint64_t cell = unknown_cell;
  std::array<float, JitterBuffer::max_render> voice{};
};

// One speaker's figures for the diagnostics and tests.
struct SpeakerSnapshot {
  std::uint32_t session = 0;
  SpeakerPhase phase = SpeakerPhase::idle;
  double depth_ms = 0;
  double target_ms = 0;
  std::uint32_t concealed = 0;
  std::uint32_t late_dropped = 0;
  std::uint32_t reordered = 0;
  std::uint32_t underruns = 0;
  double backlog_removed_ms = 0;
  StereoGain gain{0, 0};  // what the mix applies: distance, direction and the listener's volume
  std::optional<SpeakerPosition> position;
  std::optional<float> range;
  bool other_cell = false;    // not heard: another cell
  bool beyond_range = false;  // not heard: too far for the speaker's range

  bool playing() const { return phase == SpeakerPhase::playing; }
  bool priming() const { return phase == SpeakerPhase::priming; }
};

// What the network side knows of one received packet.
struct VoiceArrival {
  std::uint32_t session = 0;
  const ReceivedFrame* frame = nullptr;  // sequence, payload, terminator, arrival time
  std::optional<SpeakerPosition> position;
  std::optional<float> range;
  std::optional<std::uint64_t> cell;  // a cell_key
  state::PlayerVolume volume;          // the listener's own for this player
};

class Mixer {
 public:
  // clock stamps the renders; tests give a synthetic one.
  Mixer(std::shared_ptr<const state::PlayerPosition> listener, MixClock clock = steady_now_us);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Network side (one thread at a time). Queues the packet for its speaker, taking a free
  // place on the speaker's first packet (when all 64 are taken, the packet is dropped and a
  // speaker heard less is asked to give theirs up, see above), and updates what is
  // known of the speaker: a position replaces the old one; a finite range above 0 replaces
  // it (capped at 10000); a cell and the listener's volume replace theirs. A muted speaker's
  // packets are dropped here, never decoded.
  void add_voice(const VoiceArrival& arrival);
  // The server says the user left: their place is given back.
  void remove_speaker(std::uint32_t session);

  // Fills left and right (same length n) with the mix of n frames at 48 kHz in [-1, 1],
  // consuming n samples from every speaker, heard or not. Allocates nothing and waits for no
  // lock.
  void render(std::span<float> left, std::span<float> right, RenderScratch& scratch);
  void render_at(std::span<float> left, std::span<float> right, RenderScratch& scratch, std::int64_t now_us);

  std::optional<SpeakerSnapshot> speaker(std::uint32_t session) const;
  std::vector<SpeakerSnapshot> speakers() const;
  // Sum of all speakers' underruns, wrapping at 2^32 like the counter it reports.
  std::uint32_t total_underruns() const;
  std::uint32_t priming_count() const;

 private:
  enum class PlaceState : std::uint8_t { free, active, retiring };
  struct Place {
    std::atomic<PlaceState> state{PlaceState::free};
    std::unique_ptr<SpeakerChannel> channel;  // changed by the network side only while free
    std::uint32_t session = 0;                // the network side's
    std::int64_t last_packet_us = 0;          // the network side's
  };

  // The listener as the network side sees it, to judge who is heard.
  struct Hearing {
    std::optional<ListenerView> view;
    std::uint64_t cell = unknown_cell;
  };

  Place* find_active(std::uint32_t session);
  const Place* find_active(std::uint32_t session) const;
  Place* claim(std::uint32_t session, std::int64_t now_us);
  void make_room_for(const VoiceArrival& arrival);
  Hearing hearing() const;
  void release_idle_places(std::int64_t now_us);
  void free_channel(Place& place);  // only for a free place
  void mix_block(std::span<float> left, std::span<float> right, RenderScratch& scratch, std::int64_t now_us,
                 bool first_block);
  static SpeakerSnapshot snapshot_of(const Place& place);

  std::shared_ptr<const state::PlayerPosition> listener_;
  MixClock clock_;
  std::array<Place, max_speakers> places_;
  mutable std::mutex network_mutex_;  // the network side and the diagnostics; never the mix
  std::uint32_t released_underruns_ = 0;
  // The speaker a place is being handed back for, and until when (the network side's).
  std::optional<std::uint32_t> room_for_;
  std::int64_t room_reserved_until_us_ = 0;
};

// The mixer of the latest connection, for the diagnostics: the session puts each new one in,
// the API reads it. Made by the app, empty until the first connection.
using MixerSlot = base::Shared<std::shared_ptr<Mixer>>;

}  // namespace vorna::audio
