/*
 * Moves audio between the engine's callbacks and one PulseAudio stream. record() and playback()
 * share a path: create() checks the format and registers callbacks, the stream is connected corked
 * with its buffer sizes, and wait_until_ready() sleeps until the server accepts or refuses it.
 * After play() uncorks it, on_read or on_write runs on the loop's thread with the lock held and
 * passes libpulse's memory straight to the engine, so a slow callback holds up everything else on
 * that connection. A failure during set-up is thrown; one after the stream was ready goes to
 * error_ once.
 */
#include "audio/backend/pulse/pulse_stream.h"

#include <cstdint>

#include "audio/backend/pulse/pulse_connection.h"

namespace vorna::audio::backend::pulse {
namespace {

// Formats are given in the machine's byte order, since the callbacks read and write plain float
// and int16 values. PA_SAMPLE_INVALID makes create() throw.
pa_sample_format_t pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::U16: return PA_SAMPLE_INVALID;  // PulseAudio has no unsigned 16-bit
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return PA_SAMPLE_INVALID;
  }
}

// Converts a duration to bytes for the stream's rate, channels and format. At 48000 Hz, stereo,
// F32, 10 ms is 480 frames of 8 bytes, so 3840.
std::uint32_t bytes_for_ms(const pa_sample_spec& spec, std::uint32_t ms) {
  return static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(ms) * 1000, &spec));
}

// What the sound server holds of the voice output: 20 ms in all, asked for 10 ms at a time,
// so it holds 10-20 ms. Every millisecond here is heard as delay; the jitter buffer in front
// of it absorbs the bridge's own hiccups.
constexpr std::uint32_t playback_target_ms = 20;
// The size of one request: at 48000 Hz, stereo, F32, the server asks for 3840 bytes at a time
// towards a target of 7680.
constexpr std::uint32_t playback_request_ms = 10;

}  // namespace

PulseStream::PulseStream(std::shared_ptr<Connection> connection, const StreamConfig& config)
    : connection_(std::move(connection)), config_(config) {}

std::unique_ptr<PulseStream> PulseStream::record(std::shared_ptr<Connection> connection, const std::string& device,
                                                 const StreamConfig& config, const pa_channel_map& map,
                                                 InputCallback data, ErrorCallback error) {
  std::unique_ptr<PulseStream> stream(new PulseStream(std::move(connection), config));
  stream->input_ = std::move(data);
  stream->error_ = std::move(error);
  // create() takes and releases the loop lock itself, so it comes before the lock below. If
  // anything from here on throws, the unique_ptr destroys the stream and its destructor undoes
  // what was set up.
  stream->create(map, false);
  Connection::Lock lock(*stream->connection_);
  pa_buffer_attr attr;
  // The largest 32-bit value leaves a field to the server's default. For capture only fragsize is
  // chosen here.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = bytes_for_ms(*pa_stream_get_sample_spec(stream->stream_), 10);
  // Corked means no audio flows before play(). DONT_MOVE ties the stream to this device, and
  // ADJUST_LATENCY lets the server tune the device's own latency to the sizes asked for.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream->stream_, device.c_str(), &attr, flags) < 0) {
    throw DeviceError(stream->connection_->last_error());
  }
  stream->wait_until_ready();
  return stream;
}

std::unique_ptr<PulseStream> PulseStream::playback(std::shared_ptr<Connection> connection, const std::string& device,
                                                   const StreamConfig& config, const pa_channel_map& map,
                                                   OutputCallback data, ErrorCallback error) {
  std::unique_ptr<PulseStream> stream(new PulseStream(std::move(connection), config));
  stream->output_ = std::move(data);
  stream->error_ = std::move(error);
  stream->create(map, true);
  Connection::Lock lock(*stream->connection_);
  const pa_sample_spec& spec = *pa_stream_get_sample_spec(stream->stream_);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // Target and request size are set together: the server keeps up to the target and asks again
  // once at least minreq is free.
  attr.tlength = bytes_for_ms(spec, playback_target_ms);
  attr.minreq = bytes_for_ms(spec, playback_request_ms);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                    PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_playback(stream->stream_, device.c_str(), &attr, flags, nullptr, nullptr) < 0) {
    throw DeviceError(stream->connection_->last_error());
  }
  stream->wait_until_ready();
  return stream;
}

void PulseStream::create(const pa_channel_map& map, bool for_playback) {
  pa_sample_spec spec;
  spec.format = pulse_format(config_.format);
  spec.rate = config_.sample_rate;
  spec.channels = static_cast<std::uint8_t>(config_.channels);
  if (spec.format == PA_SAMPLE_INVALID) {
    throw DeviceError(std::string("sample format not supported by PulseAudio: ") + std::string(format_name(config_.format)));
  }
  // The channel count is checked before its narrowing too: 258 channels would become 2 in the
  // 8-bit field and pass as a valid spec.
  if (!pa_sample_spec_valid(&spec) || config_.channels > PA_CHANNELS_MAX) throw DeviceError(invalid_stream_configuration);
  Connection::Lock lock(*connection_);
  stream_ = pa_stream_new(connection_->context(), for_playback ? "voice playback" : "voice capture", &spec, &map);
  if (!stream_) throw DeviceError(connection_->last_error());
  // Registered before the stream is connected, so no state change is missed and wait_until_ready()
  // gets its signal.
  pa_stream_set_state_callback(stream_, on_state, this);
  if (for_playback) {
    pa_stream_set_write_callback(stream_, on_write, this);
  } else {
    pa_stream_set_read_callback(stream_, on_read, this);
  }
}

// Call with the loop locked. on_state signals each state change; a refused stream leaves the good
// states and ends the wait early, with the reason in the context's last error.
void PulseStream::wait_until_ready() {
  const bool settled = connection_->wait_until([&] {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (!settled) throw DeviceError("timed out opening the stream");
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) throw DeviceError(connection_->last_error());
}

PulseStream::~PulseStream() {
  // create() can throw before there is a stream, and then there is nothing to undo.
  if (!stream_) return;
  Connection::Lock lock(*connection_);
  // Callbacks go first: disconnecting changes the state, which on_state would otherwise report to
  // the engine as a failure.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

void PulseStream::play() {
  Connection::Lock lock(*connection_);
  // wait_for() tells only that the server answered; on_success stores whether it agreed. The reset
  // keeps an earlier success from standing in for this answer.
  last_success_ = 0;
  if (!connection_->wait_for(pa_stream_cork(stream_, 0, on_success, this)) || !last_success_) {
    throw DeviceError(connection_->last_error());
  }
}

void PulseStream::set_low_power(bool low_power) {
  Connection::Lock lock(*connection_);
  // Buffer sizes can be changed only on a ready stream; otherwise the request is dropped without
  // an error.
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  const pa_sample_spec& spec = *pa_stream_get_sample_spec(stream_);
  pa_buffer_attr attr;
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<std::uint32_t>(-1);
  if (output_) {
    // At 48000 Hz, stereo, F32, the target goes from 7680 to 76800 bytes in low power, and back.
    attr.tlength = bytes_for_ms(spec, low_power ? 200 : playback_target_ms);
    attr.minreq = bytes_for_ms(spec, low_power ? 100 : playback_request_ms);
  } else {
    attr.fragsize = bytes_for_ms(spec, low_power ? 100 : 10);
  }
  // Nobody waits for the answers: the server applies them in a moment, or not at all when
  // the stream is going.
  if (pa_operation* operation = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr)) {
    // This gives up our reference only; the request still goes to the server.
    pa_operation_unref(operation);
  }
  // What the server holds of a silent output is silence; dropping it lets the first voice
  // play at once instead of after up to 200 ms of it.
  if (output_ && !low_power) {
    if (pa_operation* operation = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(operation);
  }
}

// True means the request was sent, not that the server has carried it out. False means the stream
// is not ready or the request could not be made.
bool PulseStream::set_paused(bool paused) {
  Connection::Lock lock(*connection_);
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
  // A corked record stream takes nothing from its source; the source may then sleep.
  pa_operation* operation = pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr);
  if (!operation) return false;
  pa_operation_unref(operation);
  return true;
}

void PulseStream::on_success(pa_stream*, int success, void* self) {
  auto* stream = static_cast<PulseStream*>(self);
  stream->last_success_ = success;
  pa_threaded_mainloop_signal(stream->connection_->loop(), 0);
}

void PulseStream::on_state(pa_stream* raw, void* self) {
  auto* stream = static_cast<PulseStream*>(self);
  const pa_stream_state_t state = pa_stream_get_state(raw);
  if (state == PA_STREAM_READY) stream->ready_ = true;
  // Errors after the stream was set up go to the engine; during set-up the builder throws.
  // A stream whose device went away is killed by the server (it may not move it) and ends
  // as failed or terminated; either way it never plays again.
  if (!PA_STREAM_IS_GOOD(state) && stream->ready_ && !stream->failure_reported_) {
    stream->failure_reported_ = true;
    const int error = pa_context_errno(stream->connection_->context());
    if (stream->error_) stream->error_(error == PA_OK ? "stream ended by the sound server" : pa_strerror(error));
  }
  pa_threaded_mainloop_signal(stream->connection_->loop(), 0);
}

void PulseStream::on_read(pa_stream* raw, std::size_t, void* self) {
  auto* stream = static_cast<PulseStream*>(self);
  // create() refused every format but F32 and I16, so anything that is not F32 is 16-bit here.
  const std::size_t sample_bytes = stream->config_.format == SampleFormat::F32 ? sizeof(float) : sizeof(std::int16_t);
  while (pa_stream_readable_size(raw) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Nothing was peeked in either case, so there is nothing to drop. A hole differs: it has a
    // length but no data, and must still be dropped below or the loop would meet it again.
    if (pa_stream_peek(raw, &data, &bytes) < 0 || bytes == 0) return;
    // A hole (data == nullptr) carries no samples; skipping it is what a microphone gap sounds like.
    if (data) {
      // Counts samples over all channels, not frames: 3840 bytes of F32 are 960 samples, or 480
      // stereo frames.
      const std::size_t samples = bytes / sample_bytes;
      if (stream->config_.format == SampleFormat::F32) {
        stream->input_(InputBuffer(std::span<const float>(static_cast<const float*>(data), samples)));
      } else {
        stream->input_(InputBuffer(std::span<const std::int16_t>(static_cast<const std::int16_t*>(data), samples)));
      }
    }
    // Only after input_ has returned, because the samples live in libpulse's memory until the
    // drop.
    pa_stream_drop(raw);
  }
}

void PulseStream::on_write(pa_stream* raw, std::size_t bytes, void* self) {
  auto* stream = static_cast<PulseStream*>(self);
  const std::size_t sample_bytes = stream->config_.format == SampleFormat::F32 ? sizeof(float) : sizeof(std::int16_t);
  const std::size_t frame_bytes = sample_bytes * stream->config_.channels;
  void* data = nullptr;
  // bytes goes in as the size wanted and comes back as the size of the buffer libpulse offers, so
  // the sums below use the new value.
  if (pa_stream_begin_write(raw, &data, &bytes) < 0 || !data) return;
  // Only whole frames may be written. With six F32 channels a frame is 24 bytes, so 4096 is cut to
  // 4080. create() refuses zero channels, so the divisor is not zero.
  bytes -= bytes % frame_bytes;
  if (bytes == 0) {
    // A buffer that was begun has to be written or cancelled.
    pa_stream_cancel_write(raw);
    return;
  }
  const std::size_t samples = bytes / sample_bytes;
  if (stream->config_.format == SampleFormat::F32) {
    stream->output_(OutputBuffer(std::span<float>(static_cast<float*>(data), samples)));
  } else {
    stream->output_(OutputBuffer(std::span<std::int16_t>(static_cast<std::int16_t*>(data), samples)));
  }
  // The engine has filled libpulse's own buffer in place, so no free callback is given.
  pa_stream_write(raw, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
}

}  // namespace vorna::audio::backend::pulse
