/*
 * Turns device input buffers into 16-bit mono chunks and puts them on a bounded queue without
 * waiting. For each buffer the callback converts, downmixes and amplifies in its own scratch
 * vector, then copies the result into an array borrowed from the pool. That array travels inside
 * its chunk and goes home when the chunk is destroyed, whether it was consumed or refused by the
 * queue. Copies of a sender share one state, whose destruction closes the queue.
 */
#include "audio/capture.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "logging/log.h"
#include "logging/log_texts.h"
#include "state/bridge_state.h"

namespace vorna::audio {
namespace {

constexpr std::size_t pool_samples_each = 4096;  // ~85 ms at 48 kHz: any usual device buffer
constexpr std::size_t scratch_samples = 8192;

std::int16_t clamp_to_i16(float value) {
  return static_cast<std::int16_t>(std::clamp(value, -32768.0f, 32767.0f));
}

}  // namespace

ChunkPool::ChunkPool(std::size_t arrays, std::size_t samples_each) {
  free_.resize(arrays);
  for (auto& samples : free_) samples.reserve(samples_each);
}

std::vector<std::int16_t> ChunkPool::take() {
  std::lock_guard lock(mutex_);
  // Capacity, not size, tells a real array from this empty answer: free arrays have size zero too.
  if (free_.empty()) return {};
  std::vector<std::int16_t> samples = std::move(free_.back());
  free_.pop_back();
  return samples;
}

void ChunkPool::give_back(std::vector<std::int16_t> samples) {
  // Storing a vector without capacity would make a later take() look like an exhausted pool.
  if (samples.capacity() == 0) return;
  samples.clear();
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(samples));  // never beyond the reserved count: arrays only come from here
}

PooledSamples& PooledSamples::operator=(PooledSamples&& other) noexcept {
  if (this != &other) {
    // The array held so far goes back first; overwriting it would shrink the pool for good.
    if (pool_) pool_->give_back(std::move(samples_));
    samples_ = std::move(other.samples_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

PooledSamples::~PooledSamples() {
  // A moved-from object has a null pool, so each array is returned once.
  if (pool_) pool_->give_back(std::move(samples_));
}

struct CaptureSender::State {
  std::shared_ptr<CaptureQueue> queue;
  std::shared_ptr<ChunkPool> pool;
  ~State() { queue->close(); }
};

CaptureSender CaptureSender::make_queue(const boost::asio::any_io_executor& executor) {
  CaptureSender sender;
  sender.state_ = std::make_shared<State>();
  sender.state_->queue = std::make_shared<CaptureQueue>(executor, capture_queue_capacity);
  // The queue's chunks, one being encoded and one being filled by each of two streams
  // (during a device swap both run for a moment).
  sender.state_->pool = std::make_shared<ChunkPool>(capture_queue_capacity + 4, pool_samples_each);
  return sender;
}

std::shared_ptr<CaptureQueue> CaptureSender::queue() const { return state_->queue; }

bool CaptureSender::try_send(CaptureChunk chunk) const {
  return state_->queue->try_send(boost::system::error_code{}, std::move(chunk));
}

PooledSamples CaptureSender::take_samples() const { return PooledSamples(state_->pool->take(), state_->pool); }

std::int16_t to_i16(std::int16_t sample) { return sample; }
std::int16_t to_i16(std::uint16_t sample) { return static_cast<std::int16_t>(static_cast<int>(sample) - 32768); }
std::int16_t to_i16(float sample) {
  // NaN would pass the clamp, and casting it to an integer is undefined.
  if (std::isnan(sample)) return 0;
  return clamp_to_i16(sample * 32767.0f);
}

std::size_t downmix(std::span<std::int16_t> samples, std::uint16_t channels) {
  // Zero channels must leave here as well: the loop below would never advance.
  if (channels <= 1) return samples.size();
  std::size_t out = 0;
  // In place: group g is read from index g * channels >= g before being written to g.
  for (std::size_t start = 0; start < samples.size(); start += channels, ++out) {
    const std::size_t end = std::min(samples.size(), start + channels);
    // 32 bits hold even 65535 channels at -32768. Stereo 100, 200, 300, 400, 50 becomes 150, 350,
    // 25.
    std::int32_t sum = 0;
    for (std::size_t i = start; i < end; ++i) sum += samples[i];
    samples[out] = static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels));
  }
  return out;
}

std::uint32_t level_of(std::span<const std::int16_t> samples) {
  double sum = 0.0;
  for (const std::int16_t sample : samples) {
    const double x = sample / 32768.0;
    sum += x * x;
  }
  // An empty block would give 0/0 here, so the caller tests for that. A constant 16384 has an rms
  // of 0.5 and yields 500.
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  const double level = std::clamp(std::min(rms, 1.0) * 1000.0, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  return static_cast<std::uint32_t>(level);
}

CaptureCallback::CaptureCallback(CaptureEnvironment environment) : env_(std::move(environment)) {
  converted_.reserve(scratch_samples);
}

void CaptureCallback::operator()(const backend::InputBuffer& buffer) {
  const auto [muted, gain] = env_.settings->with([](const state::AudioSettings& settings) {
    return std::pair{settings.mute_input || settings.hard_mute, settings.gain_input};
  });

  std::visit(
      [&](const auto& samples) {
        converted_.resize(samples.size());
        std::transform(samples.begin(), samples.end(), converted_.begin(), [](auto sample) { return to_i16(sample); });
      },
      buffer);

  // Cuts off the leftover interleaved samples but keeps the capacity for the next buffer.
  converted_.resize(downmix(converted_, env_.channels));

  if (std::abs(gain - 1.0f) > 0.001f) {
    // Clamped because gain can leave the 16-bit range: 20000 at gain 2 gives 32767, not a wrapped
    // value.
    for (auto& sample : converted_) sample = clamp_to_i16(static_cast<float>(sample) * gain);
  }
  // Metered before the mute test so the player can check the microphone while muted.
  if (!converted_.empty()) env_.mic_level->store(level_of(converted_));
  if (muted && !was_muted_) burst_end_pending_ = true;
  was_muted_ = muted;
  // A refused marker stays pending and is tried again at each later buffer, ahead of that buffer's
  // own samples, even after an unmute.
  if (burst_end_pending_) {
    CaptureChunk marker;
    marker.burst_end = true;
    burst_end_pending_ = !env_.sender.try_send(std::move(marker));
  }
  if (muted) return;

  PooledSamples chunk_samples = env_.sender.take_samples();
  if (chunk_samples.vector().capacity() == 0) return;  // every array is queued: the queue is full
  // Allocates only when the mono block exceeds the array's capacity; the array then keeps the
  // larger one.
  chunk_samples.vector().assign(converted_.begin(), converted_.end());
  env_.sender.try_send(CaptureChunk{std::move(chunk_samples), env_.sample_rate});
}

void capture_stream_error(const std::string& error) {
  logging::get(logging::Target::voice).warn(logging::texts::capture_stream_error, error);
}

}  // namespace vorna::audio
