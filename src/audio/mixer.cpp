/*
 * Turns queued voice into one stereo block, weighting each speaker by distance and direction.
 * add_voice and render meet in the speaker table under one mutex: the first appends samples and
 * refreshes what is known of the speaker, the second takes a block from each queue that is ready.
 * The priming flag carries over between renders, so a speaker that ran short waits for a new
 * reserve.
 */
#include "audio/mixer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "state/bridge_state.h"

namespace vorna::audio {
namespace {

constexpr float quarter_turn = 0.7853982f;
constexpr float inaudible = 0.0001f;

// Needs both cells known and different; an absent or "unknown" cell leaves the voice audible.
bool in_other_cell(const std::optional<std::string>& speaker_cell, const std::string& current_cell) {
  return speaker_cell && current_cell != "unknown" && *speaker_cell != "unknown" && *speaker_cell != current_cell;
}

}  // namespace

ListenerView ListenerView::facing(float x, float y, float z, float yaw) {
  return ListenerView{x, y, z, std::cos(yaw), std::sin(yaw)};
}

StereoGain speaker_gains(const ListenerView& listener, const SpeakerPosition& speaker, std::optional<float> range) {
  const float reach = range.value_or(default_speaker_range);
  const float dx = speaker.x - listener.x;
  const float dy = speaker.y - listener.y;
  const float dz = speaker.z - listener.z;
  const float horizontal_squared = dx * dx + dy * dy;
  const float distance = std::sqrt(horizontal_squared + dz * dz);
  // Full volume reaches a quarter of the range, at most 350: a range of 2100 gives 350, one of 800
  // gives 200.
  const float inner = std::min(reach * 0.25f, 350.0f);

  float volume = 1.0f;
  if (distance > inner) {
    if (distance >= reach) return {0.0f, 0.0f};
    // Falls linearly to 0 at `reach`: with 2100 and 350, a distance of 1225 gives 1 - 875 / 1750 =
    // 0.5.
    volume = 1.0f - (distance - inner) / (reach - inner);
    if (volume <= inaudible) return {0.0f, 0.0f};
  }
  const float horizontal = std::max(std::sqrt(horizontal_squared), inaudible);
  // The share of the horizontal offset along the listener's side axis. At yaw 0, dx = 100 and dy =
  // 0 give 1, fully right; straight overhead gives 0, and the floor on `horizontal` prevents a
  // division by zero.
  const float p = std::clamp((dx * listener.cos_yaw - dy * listener.sin_yaw) / horizontal, -1.0f, 1.0f);
  // Maps -1..1 to an angle from 0 to π/2, so the squared gains add up to volume squared at any
  // pan; in the centre both are about 0.707.
  const float angle = (p + 1.0f) * quarter_turn;
  return {volume * std::cos(angle), volume * std::sin(angle)};
}

Mixer::Mixer(base::Shared<std::optional<state::ListenerPos>> listener_pos, base::Shared<std::string> current_cell)
    : listener_pos_(std::move(listener_pos)), current_cell_(std::move(current_cell)) {}

void Mixer::add_voice(std::uint32_t session, std::span<const std::int16_t> samples,
                      const std::optional<SpeakerPosition>& position, std::optional<float> range,
                      const std::optional<std::string>& cell) {
  samples = samples.first(std::min(samples.size(), priming_samples));
  std::unique_lock lock(speakers_mutex_);
  auto found = speakers_.find(session);
  if (found == speakers_.end()) {
    // The queue's second of samples is allocated outside the lock the playback callback
    // waits on.
    lock.unlock();
    SpeakerState fresh;
    lock.lock();
    // Another call may have added the session while the lock was free; try_emplace then keeps that
    // entry and its samples.
    found = speakers_.try_emplace(session, std::move(fresh)).first;
  }
  SpeakerState& speaker = found->second;
  speaker.queue.push_back(samples);  // keeps the newest 48000
  if (position) speaker.position = position;
  // Rejecting zero, negative and non-finite ranges keeps the divisor in speaker_gains positive.
  if (range && std::isfinite(*range) && *range > 0.0f) speaker.range = std::min(*range, max_speaker_range);
  if (cell) speaker.cell = cell;
}

void Mixer::render(std::span<float> left, std::span<float> right, RenderScratch& scratch) {
  const std::size_t n = std::min(left.size(), right.size());
  std::fill_n(left.begin(), n, 0.0f);
  std::fill_n(right.begin(), n, 0.0f);

  const std::optional<state::ListenerPos> listener = listener_pos_->get();
  current_cell_->with([&](const std::string& cell) { scratch.cell.assign(cell); });
  std::optional<ListenerView> view;
  if (listener) view = ListenerView::facing(listener->x, listener->y, listener->z, listener->yaw);
  // Covering n as well keeps a speaker from leaving priming and running short in the same render.
  const std::size_t threshold = std::max(n, priming_samples);

  std::lock_guard lock(speakers_mutex_);
  for (auto& [session, speaker] : speakers_) {
    auto& queue = speaker.queue;
    if (queue.empty()) continue;
    if (in_other_cell(speaker.cell, scratch.cell)) {
      queue.discard(n);  // inaudible here, but consumed at the normal pace
      continue;
    }
    if (speaker.priming) {
      if (queue.size() < threshold) continue;
      speaker.priming = false;
    }
    if (queue.size() < n) {
      // What is left stays queued and counts towards the threshold: with 300 left and n = 480,
      // 2580 more are needed. An empty queue was skipped above and isn't counted.
      if (speaker.underruns != std::numeric_limits<std::uint32_t>::max()) ++speaker.underruns;
      speaker.priming = true;
      continue;
    }

    // Stays at 1 on both sides while either position is unknown.
    StereoGain gain;
    if (view && speaker.position) gain = speaker_gains(*view, *speaker.position, speaker.range);
    const auto [first, second] = queue.front(n);
    std::size_t i = 0;
    for (const auto piece : {first, second}) {
      for (const std::int16_t sample : piece) {
        const float s = static_cast<float>(sample) / 32768.0f;
        left[i] += gain.left * s;
        right[i] += gain.right * s;
        ++i;
      }
    }
    queue.discard(n);
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Clamping waits for the full sum; done per speaker, the result would depend on their order.
    left[i] = std::clamp(left[i], -1.0f, 1.0f);
    right[i] = std::clamp(right[i], -1.0f, 1.0f);
  }
}

std::optional<SpeakerSnapshot> Mixer::speaker(std::uint32_t session) const {
  std::lock_guard lock(speakers_mutex_);
  const auto found = speakers_.find(session);
  if (found == speakers_.end()) return std::nullopt;
  const SpeakerState& state = found->second;
  return SpeakerSnapshot{state.queue.size(), state.cell, state.position, state.range, state.underruns, state.priming};
}

std::uint32_t Mixer::total_underruns() const {
  std::lock_guard lock(speakers_mutex_);
  std::uint32_t sum = 0;
  for (const auto& [session, speaker] : speakers_) sum += speaker.underruns;
  return sum;
}

std::uint32_t Mixer::priming_count() const {
  std::lock_guard lock(speakers_mutex_);
  std::uint32_t count = 0;
  // Includes speakers that fell silent after an underrun, since only a refilled queue clears the
  // flag.
  for (const auto& [session, speaker] : speakers_) count += speaker.priming ? 1 : 0;
  return count;
}

}  // namespace vorna::audio
