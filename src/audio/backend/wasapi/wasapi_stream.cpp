#include "audio/backend/wasapi/wasapi_stream.h"

#include <windows.h>
#include <avrt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/backend/wasapi/wasapi_com.h"
#include "audio/backend/wasapi/wasapi_endpoint.h"
#include "audio/backend/wasapi/wasapi_format.h"

namespace vorna::audio::backend::wasapi {
namespace {

using namespace std::chrono_literals;

// How long the owner waits for the stream's thread to set the client up or start it; a
// working audio service answers within milliseconds.
constexpr auto answer_limit = 5s;
// A stream that moves no audio for this long has lost its device without the system saying
// so, and ends. The first audio may take longer: capture under Wine, for one, begins about a
// second after Start.
constexpr auto stall_limit = 2s;
constexpr auto first_audio_limit = 5s;
// The longest a stream's thread sleeps without looking at its endpoint and its owner.
constexpr DWORD poll_ms = 500;
// Shared-mode buffer lengths in 100-ns units. Playback latency is about the buffer's length;
// capture latency does not grow with it, so capture gets room for a thread that runs late.
constexpr REFERENCE_TIME render_buffer = 30 * 10'000;
constexpr REFERENCE_TIME capture_buffer = 100 * 10'000;

enum class Phase { setting_up, ready, playing, ended };

std::string last_error_text(std::string_view what) {
  return std::string(what) + ": " + hresult_text(HRESULT_FROM_WIN32(GetLastError()));
}

HANDLE new_event() {
  const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset
  if (!event) throw DeviceError(last_error_text("create an event"));
  return event;
}

class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() {
    if (handle_) CloseHandle(handle_);
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// Windows' multimedia class scheduler runs the thread at audio priority while this lives.
class AudioThreadPriority {
 public:
  AudioThreadPriority() {
    DWORD task_index = 0;
    handle_ = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index);  // without it: normal priority
  }
  ~AudioThreadPriority() {
    if (handle_) AvRevertMmThreadCharacteristics(handle_);
  }
  AudioThreadPriority(const AudioThreadPriority&) = delete;
  AudioThreadPriority& operator=(const AudioThreadPriority&) = delete;

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace

struct WasapiStream::Core {
  Core(std::wstring id, bool is_capture, const StreamConfig& stream_config, Pacing stream_pacing)
      : endpoint_id(std::move(id)),
        capture(is_capture),
        config(stream_config),
        pacing(stream_pacing),
        wake(new_event()) {}
  ~Core() { CloseHandle(wake); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // After every request of the owner: the stream's thread looks at once, whichever way it waits.
  void wake_thread() {
    asked.store(true, std::memory_order_release);
    SetEvent(wake);
  }

  void settle(Phase next, const std::string& why = {}) {
    std::lock_guard lock(mutex);
    phase = next;
    if (!why.empty()) failure = why;
    changed.notify_all();
  }

  const std::wstring endpoint_id;
  const bool capture;
  const StreamConfig config;
  const Pacing pacing;
  InputCallback input;
  OutputCallback output;
  ErrorCallback error;
  const HANDLE wake;  // set for every request of the owner (play, end)
  // Also set for every request: what a paced stream's thread looks at instead of the event.
  std::atomic<bool> asked{false};

  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::setting_up;
  bool start_requested = false;
  bool stop_requested = false;
  // What the owner last asked of a capture stream: stopped (a muted microphone nobody
  // meters) or running. The stream's thread follows it at its next look.
  std::atomic<bool> pause_wanted{false};
  // A muted microphone or a silent output: a paced stream's thread then looks at its buffer
  // once per half buffer instead of per half period.
  std::atomic<bool> low_power{false};
  // Set once the owner drops the stream; looked at before each data callback, so that a
  // callback dropping its own stream is the last one.
  std::atomic<bool> dropped{false};
  std::string failure;  // why the set-up, the last start or the running stream failed
};

namespace {

// Ends a running stream for good: the owner learns why once, through the error callback, and
// no data callback follows (the thread returns right after). An owner that is already
// dropping the stream asked for the end and hears nothing. The callback runs without the lock,
// so it may drop the stream itself or wait for a thread that does.
void end_running(WasapiStream::Core& core, const std::string& why) noexcept {
  bool tell = false;
  {
    std::lock_guard lock(core.mutex);
    core.phase = Phase::ended;
    core.failure = why;
    tell = !core.stop_requested && core.error != nullptr;
    core.changed.notify_all();
  }
  if (!tell) return;
  try {
    core.error(why);
  } catch (...) {
    // The thread ends either way; an exception has nowhere to go from here.
  }
}

}  // namespace

namespace {

using Core = WasapiStream::Core;

// The COM side of one stream; created, used and released on the stream's thread only.
class Session {
 public:
  explicit Session(Core& core) : core_(core), paced_(core.pacing == Pacing::period_sleeps) {
    endpoint_ = open_endpoint(core.endpoint_id);
    client_ = activate_audio_client(*endpoint_);
    const MixFormat mix = mix_format(*client_);
    const WAVEFORMATEXTENSIBLE wave = stream_format_for(core.config, *mix);
    const DWORD flags = AUDCLNT_STREAMFLAGS_NOPERSIST | (paced_ ? 0 : AUDCLNT_STREAMFLAGS_EVENTCALLBACK);
    check(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, core.capture ? capture_buffer : render_buffer, 0,
                              &wave.Format, nullptr),
          "initialise the audio client");
    if (paced_) {
      REFERENCE_TIME period = 0;
      check(client_->GetDevicePeriod(&period, nullptr), "read the device period");
      // Twice a period: a capture packet waits half a period at most, as it would for the
      // event. At least a millisecond; at most half the playback buffer, so it never runs dry.
      period_ms_ = static_cast<DWORD>(std::clamp<REFERENCE_TIME>(period / 10'000 / 2, 1, render_buffer / 10'000 / 2));
    } else {
      check(client_->SetEventHandle(buffer_event_.get()), "hand the buffer event to the audio client");
    }
    check(client_->GetBufferSize(&buffer_frames_), "read the buffer size");
    if (core.capture) {
      check(client_->GetService(__uuidof(IAudioCaptureClient), capture_client_.put_void()), "get the capture client");
    } else {
      check(client_->GetService(__uuidof(IAudioRenderClient), render_client_.put_void()), "get the render client");
    }
  }

  ~Session() {
    if (client_) client_->Stop();
    capture_client_.reset();
    render_client_.reset();
    client_.reset();
    endpoint_.reset();
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  HANDLE buffer_event() const { return buffer_event_.get(); }
  // Paced: the milliseconds the thread sleeps between two looks at the buffer; 0 when the
  // stream is event driven.
  DWORD pace_ms() const { return paced_ ? period_ms_ : 0; }
  // Paced, in low power: half the buffer, which still never runs dry (or over) in between.
  DWORD low_power_pace_ms() const {
    if (!paced_) return 0;
    return std::max(period_ms_, static_cast<DWORD>((core_.capture ? capture_buffer : render_buffer) / 10'000 / 2));
  }

  void start() {
    if (render_client_) {
      // The first period plays silence rather than whatever the buffer held.
      BYTE* data = nullptr;
      check(render_client_->GetBuffer(buffer_frames_, &data), "get a playback buffer");
      check(render_client_->ReleaseBuffer(buffer_frames_, AUDCLNT_BUFFERFLAGS_SILENT), "release a playback buffer");
    }
    check(client_->Start(), "start the audio client");
  }

  // Moves whatever the endpoint has ready: fills the free part of a playback buffer, or
  // hands every waiting capture packet to the engine. False when there was nothing.
  bool service() { return render_client_ ? fill() : drain(); }

  // A paused client is stopped, and its buffer emptied so that nothing recorded before the
  // pause is delivered after it; the endpoint then does no work for it.
  bool paused() const { return paused_; }
  void set_paused(bool paused) {
    if (paused == paused_) return;
    if (paused) {
      check(client_->Stop(), "stop the audio client");
      check(client_->Reset(), "empty the capture buffer");
    } else {
      check(client_->Start(), "start the audio client");
    }
    paused_ = paused;
  }
  // While paused nothing is serviced; this call fails as service() would once the device
  // is gone.
  void check_device() {
    UINT32 padding = 0;
    check(client_->GetCurrentPadding(&padding), "read the capture buffer's fill");
  }

 private:
  bool fill() {
    UINT32 padding = 0;
    check(client_->GetCurrentPadding(&padding), "read the playback buffer's fill");
    const UINT32 frames = buffer_frames_ - padding;
    if (frames == 0 || core_.dropped.load(std::memory_order_acquire)) return false;
    BYTE* data = nullptr;
    check(render_client_->GetBuffer(frames, &data), "get a playback buffer");
    const std::size_t samples = std::size_t{frames} * core_.config.channels;
    if (core_.config.format == SampleFormat::F32) {
      core_.output(OutputBuffer(std::span<float>(reinterpret_cast<float*>(data), samples)));
    } else {
      core_.output(OutputBuffer(std::span<std::int16_t>(reinterpret_cast<std::int16_t*>(data), samples)));
    }
    check(render_client_->ReleaseBuffer(frames, 0), "release a playback buffer");
    return true;
  }

  bool drain() {
    bool moved = false;
    for (;;) {
      UINT32 waiting = 0;
      check(capture_client_->GetNextPacketSize(&waiting), "read the capture packet size");
      if (waiting == 0 || core_.dropped.load(std::memory_order_acquire)) return moved;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      const HRESULT got = capture_client_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
      if (got == AUDCLNT_S_BUFFER_EMPTY) return moved;
      check(got, "get a capture buffer");
      const std::size_t samples = std::size_t{frames} * core_.config.channels;
      // A packet flagged silent carries no meaningful bytes: the engine gets zeros.
      const bool silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
      if (core_.config.format == SampleFormat::F32) {
        const float* values = silent ? zeros(silent_f32_, samples) : reinterpret_cast<const float*>(data);
        core_.input(InputBuffer(std::span<const float>(values, samples)));
      } else {
        const std::int16_t* values = silent ? zeros(silent_i16_, samples) : reinterpret_cast<const std::int16_t*>(data);
        core_.input(InputBuffer(std::span<const std::int16_t>(values, samples)));
      }
      check(capture_client_->ReleaseBuffer(frames), "release a capture buffer");
      moved = moved || frames > 0;
    }
  }

  template <class Sample>
  static const Sample* zeros(std::vector<Sample>& scratch, std::size_t samples) {
    if (scratch.size() < samples) scratch.resize(samples);  // once, at the first silent packet
    return scratch.data();
  }

  Core& core_;
  const bool paced_;
  bool paused_ = false;
  DWORD period_ms_ = 0;
  const UniqueHandle buffer_event_{new_event()};  // outlives the client that signals it
  ComPtr<IMMDevice> endpoint_;
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioRenderClient> render_client_;
  ComPtr<IAudioCaptureClient> capture_client_;
  UINT32 buffer_frames_ = 0;
  std::vector<float> silent_f32_;
  std::vector<std::int16_t> silent_i16_;
};

// Waits for play() (true, once the client runs) or for the owner's end (false). A start
// that fails is reported to play() and the thread waits on.
bool wait_for_start(Core& core, Session& session) {
  for (;;) {
    std::unique_lock lock(core.mutex);
    if (core.stop_requested) return false;
    if (core.start_requested) {
      lock.unlock();
      std::string failure;
      try {
        session.start();
      } catch (const DeviceError& error) {
        failure = error.what();
      }
      lock.lock();
      core.start_requested = false;
      if (failure.empty()) {
        core.phase = Phase::playing;
      } else {
        core.failure = failure;
      }
      core.changed.notify_all();
      if (failure.empty()) return true;
      continue;
    }
    lock.unlock();
    // Every request sets the event; the time limit only bounds the wait.
    WaitForSingleObject(core.wake, poll_ms);
  }
}

// Serves the endpoint's buffers as they fall due until the owner's end or the stream's. Every way out
// other than the owner's end goes through end_running: a removed device or a stopped audio
// service (the calls fail with AUDCLNT_E_DEVICE_INVALIDATED or AUDCLNT_E_SERVICE_NOT_RUNNING),
// an endpoint that moves no audio any more, and a data callback that throws.
void pump(Core& core, Session& session) {
  const HANDLE events[] = {core.wake, session.buffer_event()};  // the owner's requests come first
  const DWORD pace_ms = session.pace_ms();
  const DWORD low_power_pace_ms = session.low_power_pace_ms();
  auto last_audio = std::chrono::steady_clock::now();
  bool any_audio = false;
  std::string why;
  try {
    for (;;) {
      if (const bool pause = core.pause_wanted.load(std::memory_order_acquire); pause != session.paused()) {
        session.set_paused(pause);
        // A resumed capture starts over: its first audio may take as long as a new stream's.
        last_audio = std::chrono::steady_clock::now();
        any_audio = false;
      }
      DWORD woke = WAIT_TIMEOUT;
      if (session.paused()) {
        // Only the owner's requests matter now; between them, a look that the device is still there.
        woke = WaitForSingleObject(core.wake, poll_ms);
        core.asked.store(false, std::memory_order_release);
        if (woke == WAIT_TIMEOUT) {
          session.check_device();
          continue;
        }
      } else if (pace_ms > 0) {
        Sleep(core.low_power.load(std::memory_order_relaxed) ? low_power_pace_ms : pace_ms);
        if (core.asked.exchange(false, std::memory_order_acq_rel)) woke = WAIT_OBJECT_0;
      } else {
        woke = WaitForMultipleObjects(2, events, FALSE, poll_ms);
      }
      if (woke == WAIT_OBJECT_0) {
        std::lock_guard lock(core.mutex);
        if (core.stop_requested) return;
        core.start_requested = false;  // play() on a playing stream
        core.changed.notify_all();
        continue;
      }
      if (woke != WAIT_OBJECT_0 + 1 && woke != WAIT_TIMEOUT) {
        throw DeviceError(last_error_text("wait for the audio device"));
      }
      // Also without an event: a removed device fails here, a stuck one moves nothing.
      const auto now = std::chrono::steady_clock::now();
      if (session.service()) {
        last_audio = now;
        any_audio = true;
      } else if (const auto limit = any_audio ? stall_limit : first_audio_limit; now - last_audio >= limit) {
        why = (core.capture ? "no audio from the device for " : "the device took no audio for ") +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
        break;
      }
    }
  } catch (const std::exception& error) {
    why = error.what();
  } catch (...) {
    why = "the stream's thread failed";
  }
  end_running(core, why);
}

void run(Core& core) {
  AudioThreadPriority priority;
  std::optional<ComApartment> apartment;
  std::optional<Session> session;  // released before the apartment ends
  try {
    apartment.emplace();
    session.emplace(core);
  } catch (const std::exception& error) {
    // The builder is waiting for this and throws it; the owner never had a stream.
    core.settle(Phase::ended, error.what());
    return;
  }
  core.settle(Phase::ready);
  if (wait_for_start(core, *session)) pump(core, *session);
}

void require_stream_format(const StreamConfig& config) {
  if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16) {
    throw DeviceError("WASAPI streams carry F32 or I16 samples, not " + std::string(format_name(config.format)));
  }
}

}  // namespace

Pacing system_pacing() { return under_wine() ? Pacing::period_sleeps : Pacing::buffer_events; }

std::unique_ptr<WasapiStream> WasapiStream::capture(const std::wstring& endpoint_id, const StreamConfig& config,
                                                    InputCallback data, ErrorCallback error, Pacing pacing) {
  require_stream_format(config);
  auto core = std::make_shared<Core>(endpoint_id, true, config, pacing);
  core->input = std::move(data);
  core->error = std::move(error);
  return open(std::move(core));
}

std::unique_ptr<WasapiStream> WasapiStream::render(const std::wstring& endpoint_id, const StreamConfig& config,
                                                   OutputCallback data, ErrorCallback error, Pacing pacing) {
  require_stream_format(config);
  auto core = std::make_shared<Core>(endpoint_id, false, config, pacing);
  core->output = std::move(data);
  core->error = std::move(error);
  return open(std::move(core));
}

std::unique_ptr<WasapiStream> WasapiStream::open(std::shared_ptr<Core> core) {
  std::thread thread;
  try {
    thread = std::thread([core] { run(*core); });
  } catch (const std::system_error& error) {
    throw DeviceError(std::string("start the stream thread: ") + error.what());
  }
  std::unique_lock lock(core->mutex);
  if (!core->changed.wait_for(lock, answer_limit, [&] { return core->phase != Phase::setting_up; })) {
    // The thread ends by itself once the client answers; it never calls back.
    core->stop_requested = true;
    core->wake_thread();
    lock.unlock();
    thread.detach();
    throw DeviceError("the audio device did not answer within 5 s");
  }
  if (core->phase == Phase::ended) {
    const std::string failure = core->failure;
    lock.unlock();
    thread.join();
    throw DeviceError(failure);
  }
  lock.unlock();
  return std::unique_ptr<WasapiStream>(new WasapiStream(std::move(core), std::move(thread)));
}

WasapiStream::WasapiStream(std::shared_ptr<Core> core, std::thread thread)
    : core_(std::move(core)), thread_(std::move(thread)) {}

WasapiStream::~WasapiStream() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stop_requested = true;
  }
  core_->dropped.store(true, std::memory_order_release);
  core_->wake_thread();
  if (!thread_.joinable()) return;
  // Dropped from one of its own callbacks: the thread calls none again, returns soon after and
  // shares the core, so letting it finish alone is safe (joining itself would throw).
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void WasapiStream::set_low_power(bool low_power) { core_->low_power.store(low_power, std::memory_order_relaxed); }

bool WasapiStream::set_paused(bool paused) {
  if (!core_->capture) return false;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->phase != Phase::playing) return false;
  }
  core_->pause_wanted.store(paused, std::memory_order_release);
  core_->wake_thread();
  return true;
}

void WasapiStream::play() {
  std::unique_lock lock(core_->mutex);
  if (core_->phase == Phase::playing) return;
  if (core_->phase == Phase::ended) throw DeviceError(core_->failure);
  core_->start_requested = true;
  core_->failure.clear();
  core_->wake_thread();
  const bool answered = core_->changed.wait_for(
      lock, answer_limit, [&] { return !core_->start_requested || core_->phase == Phase::ended; });
  if (!answered) throw DeviceError("the audio device did not start within 5 s");
  if (core_->phase != Phase::playing) throw DeviceError(core_->failure);
}

}  // namespace vorna::audio::backend::wasapi
