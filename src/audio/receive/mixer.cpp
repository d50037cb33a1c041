#include "audio/receive/mixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "logging/log.h"
#include "logging/log_texts.h"

namespace vorna::audio {
namespace {

constexpr float quarter_turn = 0.7853982f;
constexpr float inaudible = 0.0001f;

double samples_to_ms(double samples) { return samples / 48.0; }

}  // namespace

std::int64_t steady_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ListenerView ListenerView::facing(float x, float y, float z, float yaw) {
  return ListenerView{x, y, z, std::cos(yaw), std::sin(yaw)};
}

SpeakerPlace place_of(const ListenerView& listener, const SpeakerPosition& speaker) {
  const float dx = speaker.x - listener.x;
  const float dy = speaker.y - listener.y;
  const float dz = speaker.z - listener.z;
  const float horizontal_squared = dx * dx + dy * dy;
  return SpeakerPlace{std::sqrt(horizontal_squared + dz * dz), std::sqrt(horizontal_squared),
                      dx * listener.cos_yaw - dy * listener.sin_yaw, dx * listener.sin_yaw + dy * listener.cos_yaw};
}

StereoGain speaker_gains(const ListenerView& listener, const SpeakerPosition& speaker, std::optional<float> range) {
  const float reach = range.value_or(state::default_voice_range);
  const SpeakerPlace place = place_of(listener, speaker);
  const float inner = std::min(reach * 0.25f, 350.0f);

  float volume = 1.0f;
  if (place.distance > inner) {
    if (place.distance >= reach) return {0.0f, 0.0f};
    volume = 1.0f - (place.distance - inner) / (reach - inner);
    if (volume <= inaudible) return {0.0f, 0.0f};
  }
  const float p = std::clamp(place.right / std::max(place.horizontal, inaudible), -1.0f, 1.0f);
  const float angle = (p + 1.0f) * quarter_turn;
  return {volume * std::cos(angle), volume * std::sin(angle)};
}

Mixer::Mixer(std::shared_ptr<const state::PlayerPosition> listener, MixClock clock)
    : listener_(std::move(listener)), clock_(clock) {}

Mixer::~Mixer() = default;

Mixer::Place* Mixer::find_active(std::uint32_t session) {
  for (Place& place : places_) {
    if (place.state.load(std::memory_order_relaxed) == PlaceState::active && place.session == session) return &place;
  }
  return nullptr;
}

const Mixer::Place* Mixer::find_active(std::uint32_t session) const {
  return const_cast<Mixer*>(this)->find_active(session);
}

void Mixer::free_channel(Place& place) {
  if (!place.channel) return;
  // The playback thread has let go of it: its memory goes back now, on this thread, and its
  // underruns stay in the total.
  released_underruns_ += place.channel->underruns.load(std::memory_order_relaxed);
  place.channel.reset();
}

void Mixer::release_idle_places(std::int64_t now_us) {
  for (Place& place : places_) {
    const PlaceState state = place.state.load(std::memory_order_acquire);
    if (state == PlaceState::active && now_us - place.last_packet_us > speaker_release_us) {
      place.state.store(PlaceState::retiring, std::memory_order_release);
    } else if (state == PlaceState::free) {
      free_channel(place);
    }
  }
}

namespace {

// How loud a speaker would be in the mix (the louder side), 0 when not heard at all: the
// same gains as the mix, from what the network side knows.
float loudness(const std::optional<ListenerView>& view, std::uint64_t listener_cell,
               const std::optional<SpeakerPosition>& position, float range, std::uint64_t cell, float volume) {
  if (volume <= 0.0f || state::in_other_cell(cell, listener_cell)) return 0.0f;
  StereoGain gain;
  if (view && position) gain = speaker_gains(*view, *position, range > 0.0f ? std::optional(range) : std::nullopt);
  return std::max(gain.left, gain.right) * volume;
}

float usable_range(std::optional<float> range) {
  if (!range || !std::isfinite(*range) || *range <= 0.0f) return 0.0f;
  return std::min(*range, state::max_range_units);
}

// What the network side last wrote of a speaker, read the same way by the mix, the place keeper
// and the diagnostics.
std::optional<SpeakerPosition> position_of(const SpeakerChannel& channel) {
  if (!channel.has_position.load(std::memory_order_acquire)) return std::nullopt;
  return SpeakerPosition{channel.x.load(std::memory_order_relaxed), channel.y.load(std::memory_order_relaxed),
                         channel.z.load(std::memory_order_relaxed)};
}

// The listener's own volume for the speaker: 0 when muted.
float own_volume_of(const SpeakerChannel& channel) {
  return channel.silenced.load(std::memory_order_relaxed) ? 0.0f : channel.volume.load(std::memory_order_relaxed);
}

}  // namespace

Mixer::Hearing Mixer::hearing() const {
  Hearing hearing;
  hearing.cell = listener_->cell().key();
  if (const auto pos = listener_->listener()) hearing.view = ListenerView::facing(pos->x, pos->y, pos->z, pos->yaw);
  return hearing;
}

Mixer::Place* Mixer::claim(std::uint32_t session, std::int64_t now_us) {
  // A place handed back for someone else is theirs for a moment.
  if (room_for_ && now_us < room_reserved_until_us_ && *room_for_ != session) return nullptr;
  for (Place& place : places_) {
    if (place.state.load(std::memory_order_acquire) != PlaceState::free) continue;
    free_channel(place);
    try {
      place.channel = std::make_unique<SpeakerChannel>();
    } catch (const std::exception& error) {
      // No memory or no decoder: this packet is dropped, the next one tries again.
      logging::get(logging::Target::mumble_client).warn(logging::texts::decoder_init_failed, error.what());
      return nullptr;
    }
    place.session = session;
    place.state.store(PlaceState::active, std::memory_order_release);
    room_for_.reset();
    return &place;
  }
  return nullptr;
}

void Mixer::make_room_for(const VoiceArrival& arrival) {
  if (room_for_ && arrival.frame->arrival_us < room_reserved_until_us_) return;  // one place at a time
  const Hearing heard = hearing();
  const float wanted = loudness(heard.view, heard.cell, arrival.position, usable_range(arrival.range),
                                arrival.cell.value_or(no_cell), arrival.volume.silenced() ? 0.0f : arrival.volume.volume);
  if (wanted <= 0.0f) return;  // nobody gives up a place for a speaker the listener would not hear

  // Ranks: 0 not heard, 1 heard but quiet, 2 talking (only when fainter than the arrival).
  Place* victim = nullptr;
  int victim_rank = 0;
  float victim_loudness = 0.0f;
  for (Place& place : places_) {
    if (place.state.load(std::memory_order_acquire) != PlaceState::active) continue;
    const SpeakerChannel& channel = *place.channel;
    const float held = loudness(heard.view, heard.cell, position_of(channel), channel.range.load(std::memory_order_relaxed),
                                channel.cell.load(std::memory_order_relaxed), own_volume_of(channel));
    const bool talking = arrival.frame->arrival_us - place.last_packet_us < speaker_quiet_us;
    const int rank = held <= 0.0f ? 0 : talking ? 2 : 1;
    if (rank == 2 && held >= wanted) continue;
    const bool better = !victim || rank < victim_rank ||
                        (rank == victim_rank && (rank == 2 ? held < victim_loudness
                                                           : place.last_packet_us < victim->last_packet_us));
    if (!better) continue;
    victim = &place;
    victim_rank = rank;
    victim_loudness = held;
  }
  if (!victim) return;
  victim->state.store(PlaceState::retiring, std::memory_order_release);
  room_for_ = arrival.session;
  room_reserved_until_us_ = arrival.frame->arrival_us + room_reserved_us;
}

void Mixer::add_voice(const VoiceArrival& arrival) {
  std::lock_guard lock(network_mutex_);
  release_idle_places(arrival.frame->arrival_us);
  Place* place = find_active(arrival.session);
  if (!place) place = claim(arrival.session, arrival.frame->arrival_us);
  if (!place) {
    make_room_for(arrival);
    return;
  }
  place->last_packet_us = arrival.frame->arrival_us;
  SpeakerChannel& channel = *place->channel;
  if (arrival.position) {
    channel.x.store(arrival.position->x, std::memory_order_relaxed);
    channel.y.store(arrival.position->y, std::memory_order_relaxed);
    channel.z.store(arrival.position->z, std::memory_order_relaxed);
    channel.has_position.store(true, std::memory_order_release);
  }
  if (const float range = usable_range(arrival.range); range > 0.0f) {
    channel.range.store(range, std::memory_order_relaxed);
  }
  if (arrival.cell) channel.cell.store(*arrival.cell, std::memory_order_relaxed);
  channel.volume.store(arrival.volume.volume, std::memory_order_relaxed);
  channel.silenced.store(arrival.volume.silenced(), std::memory_order_relaxed);
  // A player the listener muted is not decoded at all: the buffer runs out of packets and
  // ends the speaker's stream as if they had stopped talking.
  if (arrival.volume.silenced()) return;
  // A full ring means the playback thread has not run for 640 ms: the packet is lost like
  // one the network dropped, and concealed.
  channel.inbox.try_push(*arrival.frame);
}

void Mixer::remove_speaker(std::uint32_t session) {
  std::lock_guard lock(network_mutex_);
  if (Place* place = find_active(session)) place->state.store(PlaceState::retiring, std::memory_order_release);
}

void Mixer::render(std::span<float> left, std::span<float> right, RenderScratch& scratch) {
  render_at(left, right, scratch, clock_());
}

void Mixer::render_at(std::span<float> left, std::span<float> right, RenderScratch& scratch, std::int64_t now_us) {
  const std::size_t n = std::min(left.size(), right.size());
  std::fill_n(left.begin(), n, 0.0f);
  std::fill_n(right.begin(), n, 0.0f);

  // Whoever holds the position's lock holds it for a copy; when it is busy the last values
  // read serve for this render.
  std::optional<state::ListenerPos> listener;
  if (listener_->try_read(listener, scratch.cell)) {
    scratch.view.reset();
    if (listener) scratch.view = ListenerView::facing(listener->x, listener->y, listener->z, listener->yaw);
  }

  for (std::size_t done = 0; done < n;) {
    const std::size_t block = std::min(n - done, JitterBuffer::max_render);
    mix_block(left.subspan(done, block), right.subspan(done, block), scratch, now_us, done == 0);
    done += block;
  }
  for (std::size_t i = 0; i < n; ++i) {
    left[i] = std::clamp(left[i], -1.0f, 1.0f);
    right[i] = std::clamp(right[i], -1.0f, 1.0f);
  }
}

void Mixer::mix_block(std::span<float> left, std::span<float> right, RenderScratch& scratch, std::int64_t now_us,
                      bool first_block) {
  const std::size_t n = left.size();
  const std::span<float> voice = std::span(scratch.voice).first(n);
  for (Place& place : places_) {
    const PlaceState state = place.state.load(std::memory_order_acquire);
    if (state == PlaceState::free) continue;
    SpeakerChannel& channel = *place.channel;
    if (state == PlaceState::retiring) {
      // Handed back untouched: the network side frees it and keeps its final counts.
      place.state.store(PlaceState::free, std::memory_order_release);
      continue;
    }
    if (first_block) channel.inbox.drain([&](const ReceivedFrame& frame) { channel.buffer.insert(frame); });

    StereoGain gain;
    if (const std::optional<SpeakerPosition> position = position_of(channel); scratch.view && position) {
      const float range = channel.range.load(std::memory_order_relaxed);
      gain = speaker_gains(*scratch.view, *position, range > 0.0f ? std::optional(range) : std::nullopt);
    }
    // Another cell's speaker is consumed at the normal pace above, but not heard.
    const bool other_cell = state::in_other_cell(channel.cell.load(std::memory_order_relaxed), scratch.cell);
    if (other_cell) gain = StereoGain{0, 0};
    channel.beyond_range.store(!other_cell && gain.left <= 0.0f && gain.right <= 0.0f, std::memory_order_relaxed);
    channel.other_cell.store(other_cell, std::memory_order_relaxed);
    // The listener's own volume for this player comes on top of where they stand.
    const float volume = own_volume_of(channel);
    gain.left *= volume;
    gain.right *= volume;
    // Shown as 0 where the pan's cosine leaves a float's rounding below it.
    channel.gain_left.store(std::max(gain.left, 0.0f), std::memory_order_relaxed);
    channel.gain_right.store(std::max(gain.right, 0.0f), std::memory_order_relaxed);
    // A speaker nobody hears keeps time but is not decoded.
    const bool audible = gain.left > 0.0f || gain.right > 0.0f;
    const bool playing = channel.buffer.render(voice, now_us, audible);
    channel.publish();
    if (!playing || !audible) continue;
    for (std::size_t i = 0; i < n; ++i) {
      left[i] += gain.left * voice[i];
      right[i] += gain.right * voice[i];
    }
  }
}

SpeakerSnapshot Mixer::snapshot_of(const Place& place) {
  const SpeakerChannel& c = *place.channel;
  SpeakerSnapshot s;
  s.session = place.session;
  s.phase = c.phase.load(std::memory_order_relaxed);
  s.depth_ms = samples_to_ms(c.depth_samples.load(std::memory_order_relaxed));
  s.target_ms = samples_to_ms(c.target_samples.load(std::memory_order_relaxed));
  s.concealed = c.concealed.load(std::memory_order_relaxed);
  s.late_dropped = c.late_dropped.load(std::memory_order_relaxed);
  s.reordered = c.reordered.load(std::memory_order_relaxed);
  s.underruns = c.underruns.load(std::memory_order_relaxed);
  s.backlog_removed_ms = samples_to_ms(static_cast<double>(c.backlog_removed.load(std::memory_order_relaxed)));
  s.gain = StereoGain{c.gain_left.load(std::memory_order_relaxed), c.gain_right.load(std::memory_order_relaxed)};
  s.position = position_of(c);
  if (const float range = c.range.load(std::memory_order_relaxed); range > 0.0f) s.range = range;
  s.other_cell = c.other_cell.load(std::memory_order_relaxed);
  s.beyond_range = c.beyond_range.load(std::memory_order_relaxed);
  return s;
}

std::optional<SpeakerSnapshot> Mixer::speaker(std::uint32_t session) const {
  std::lock_guard lock(network_mutex_);
  const Place* place = find_active(session);
  if (!place) return std::nullopt;
  return snapshot_of(*place);
}

std::vector<SpeakerSnapshot> Mixer::speakers() const {
  std::lock_guard lock(network_mutex_);
  std::vector<SpeakerSnapshot> all;
  for (const Place& place : places_) {
    if (place.state.load(std::memory_order_acquire) == PlaceState::active) all.push_back(snapshot_of(place));
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.session < b.session; });
  return all;
}

std::uint32_t Mixer::total_underruns() const {
  std::lock_guard lock(network_mutex_);
  std::uint32_t sum = released_underruns_;
  for (const Place& place : places_) {
    if (place.channel) sum += place.channel->underruns.load(std::memory_order_relaxed);
  }
  return sum;
}

std::uint32_t Mixer::priming_count() const {
  std::lock_guard lock(network_mutex_);
  std::uint32_t count = 0;
  for (const Place& place : places_) {
    if (place.state.load(std::memory_order_acquire) == PlaceState::active &&
        place.channel->phase.load(std::memory_order_relaxed) == SpeakerPhase::priming) {
      ++count;
    }
  }
  return count;
}

}  // namespace vorna::audio
