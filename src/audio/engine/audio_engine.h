#pragma once
// The audio engine: the one owner of the sound devices. It holds the device layer, the
// capture and playback streams, the player's device choices, and what the diagnostics say
// about them, and it does all device work on a thread of its own, because the sound system
// can take seconds to answer (or stall for good) and nobody else may wait on it:
//   - the session hands it each connection's capture queue and Mixer (connect);
//   - the HTTP API asks it to list devices and to switch them, and waits with a bound;
//   - the diagnostics read its status, which never waits.
// Between requests it watches its streams: a failed stream (device removed, sound server
// gone) or one that stopped taking buffers is reported at once and reopened by itself —
// on the chosen device when it is there, otherwise as the fallback order says (playback
// only: a chosen microphone that is gone is waited for, never replaced by another one) —
// and it moves back to the chosen device, or follows the system default when the player
// chose none, as soon as the layer reports a change. Every reopen keeps the Mixer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/backend/device_layer.h"
#include "audio/send/capture.h"
#include "audio/engine/device_operations.h"
#include "audio/receive/mixer.h"
#include "base/guarded.h"
#include "state/audio_settings.h"

namespace vorna::audio {

enum class DeviceKind { input, output };

// What the diagnostics and the API show; a copy taken without waiting.
struct AudioStatus {
  bool capture_ok = false;   // a capture stream runs and delivers buffers
  bool playback_ok = false;  // a playback stream runs and takes buffers
  std::optional<std::string> playback_error;
  std::optional<std::string> input_device;   // the device capture runs on, while it runs
  std::optional<std::string> output_device;  // the device playback runs on, while it runs
  bool capture_attached = false;   // a connection gave the engine its capture queue
  bool playback_attached = false;  // ... and its Mixer
};

struct DeviceListing {
  std::optional<std::string> default_input;
  std::optional<std::string> default_output;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

struct SwitchResult {
  std::optional<std::string> selected;  // the device now in use
  std::optional<std::string> error;
};

// The SwitchResult error for a side that no connection has set up: the engine's own answer,
// and the API's while there is no engine at all.
inline const char* not_initialized_refusal(DeviceKind kind) {
  return kind == DeviceKind::input ? "capture not initialized" : "playback not initialized — ningún output respondió";
}

struct EngineTiming {
  std::chrono::milliseconds tick{250};          // how often the streams are looked at
  std::chrono::milliseconds stall{1000};        // no buffer for this long: the stream is stalled
  std::chrono::milliseconds first_buffer{3000};  // ... but not while the stream is younger than this
  std::chrono::milliseconds give_up{4000};      // ... and for this long: it is reopened
  std::chrono::milliseconds retry{2000};        // between attempts to reopen a lost device
  std::chrono::milliseconds poll{3000};         // layers that report no changes are asked this often
  std::chrono::milliseconds connect_wait{3000};  // the session waits this long for the first opening
  std::chrono::milliseconds list_wait{3000};    // GET /audio/devices
  std::chrono::milliseconds switch_wait{8000};  // POST /audio/device
  std::chrono::milliseconds meter_hold{3000};   // a muted microphone runs this long after a meter read
};

class AudioEngine {
 public:
  AudioEngine(std::shared_ptr<backend::Host> host, base::Shared<state::AudioSettings> settings,
              std::shared_ptr<std::atomic<std::uint32_t>> mic_level, EngineTiming timing = {});
  // Stops the engine's thread; the streams stop with it.
  ~AudioEngine();
  AudioEngine(const AudioEngine&) = delete;
  AudioEngine& operator=(const AudioEngine&) = delete;

  // A new connection: capture feeds this queue and playback renders this Mixer from now on,
  // on the player's devices (the saved ones, unless the player switched in this run; none:
  // the system default). Completes when the devices were tried, or after the bound; the
  // engine goes on trying either way.
  boost::asio::awaitable<void> connect(CaptureSender sender, std::shared_ptr<Mixer> mixer,
                                       std::optional<std::string> saved_input,
                                       std::optional<std::string> saved_output);

  // The devices and the defaults. When the sound system does not answer within the bound,
  // the lists are empty and the defaults unknown.
  boost::asio::awaitable<DeviceListing> list_devices();

  // Moves capture or playback to the named device (none: the system default) and makes it
  // the player's choice. On failure the running stream goes on and the error's text is the
  // answer.
  boost::asio::awaitable<SwitchResult> switch_device(DeviceKind kind, std::optional<std::string> name);

  // Someone reads the microphone's level: a muted microphone's stream runs while the meter
  // is read (for a few seconds after each read) and is paused otherwise. Never waits.
  void meter_read();

  // Never waits for the engine's thread: a stream that failed or stalled shows at once.
  AudioStatus status() const;

  // The devices to save as the player's: their choice, or none for the system default.
  std::optional<std::string> saved_input() const;
  std::optional<std::string> saved_output() const;

 private:
  struct Side;
  using Clock = std::chrono::steady_clock;

  // Runs job on the engine's thread; nothing when it did not finish within bound (it still
  // runs to its end).
  template <class T>
  boost::asio::awaitable<std::optional<T>> ask(std::function<T()> job, std::chrono::milliseconds bound);
  void post(std::function<void()> job);
  void wake();
  void run();
  void supervise(bool layer_changed);
  void save_power_while_muted();

  void attach(CaptureSender sender, std::shared_ptr<Mixer> mixer, std::optional<std::string> saved_input,
              std::optional<std::string> saved_output);
  DeviceListing listing();
  SwitchResult switch_side(Side& side, std::optional<std::string> name);

  void watch_stream(Side& side, Clock::time_point now);
  void lose(Side& side, const std::string& reason, Clock::time_point now);
  void reopen(Side& side, Clock::time_point now, bool layer_changed);
  void follow_choice(Side& side);
  OpenedStream open_on(Side& side, const std::optional<std::string>& name);
  OpenedStream open_with_fallback(Side& side);
  void install(Side& side, OpenedStream opened);
  std::optional<std::string> default_name(const Side& side);
  bool listed(const Side& side, const std::string& name);
  void publish();
  // How long the stream has gone without a buffer beyond what it may; nothing while it is fine.
  std::optional<std::chrono::steady_clock::duration> overdue(const StreamWatch& watch,
                                                             std::chrono::steady_clock::time_point now) const;

  // What the layer's change reports reach; it lets go of the engine when the engine goes,
  // since the layer (one per process) may report after that.
  struct ChangeTarget {
    std::mutex mutex;
    AudioEngine* engine = nullptr;
  };

  std::shared_ptr<backend::Host> host_;
  std::shared_ptr<ChangeTarget> change_target_ = std::make_shared<ChangeTarget>();
  base::Shared<state::AudioSettings> settings_;
  std::shared_ptr<std::atomic<std::uint32_t>> mic_level_;
  EngineTiming timing_;
  bool layer_reports_changes_ = false;

  // The engine thread's own; nobody else touches them.
  std::unique_ptr<Side> capture_;
  std::unique_ptr<Side> playback_;
  std::optional<CaptureSender> sender_;
  std::shared_ptr<Mixer> mixer_;
  Clock::time_point next_poll_{};

  std::mutex jobs_mutex_;
  std::condition_variable jobs_ready_;
  std::deque<std::function<void()>> jobs_;
  bool woken_ = false;
  bool stopping_ = false;

  // Written by meter_read() on any thread.
  std::atomic<Clock::rep> meter_read_at_{0};  // 0: never
  std::atomic<bool> resume_asked_{false};      // a job to resume the paused microphone is queued
  std::atomic<bool> capture_paused_{false};

  mutable std::mutex status_mutex_;
  AudioStatus status_;
  std::shared_ptr<StreamWatch> capture_watch_, playback_watch_;  // of the running streams
  std::optional<std::string> saved_input_, saved_output_;

  std::thread thread_;  // last: starts once everything above exists
};

template <class T>
boost::asio::awaitable<std::optional<T>> AudioEngine::ask(std::function<T()> job, std::chrono::milliseconds bound) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Answer = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto answer = std::make_shared<Answer>(executor, 1);
  post([answer, job = std::move(job)] { answer->try_send(boost::system::error_code{}, job()); });
  boost::asio::steady_timer deadline(executor, bound);
  auto first = co_await (answer->async_receive(boost::asio::use_awaitable) ||
                         deadline.async_wait(boost::asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

}  // namespace vorna::audio
