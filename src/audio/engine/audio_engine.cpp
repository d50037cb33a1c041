#include "audio/engine/audio_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "base/error_chain.h"
#include "base/thread_name.h"
#include "logging/log.h"
#include "logging/log_texts.h"
#include "state/audio_settings.h"

namespace vorna::audio {
namespace {

spdlog::logger& log() { return logging::get(logging::Target::voice); }

const char* side_word(DeviceKind kind) { return kind == DeviceKind::input ? "capture" : "playback"; }

long long ms(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Why a stream that went quiet counts as unhealthy, and then as lost.
std::string no_audio_for(std::chrono::steady_clock::duration quiet) {
  return fmt::format("no audio for {} ms", ms(quiet));
}

}  // namespace

// One direction of sound: what runs, on which device, and what the player chose.
struct AudioEngine::Side {
  explicit Side(DeviceKind kind) : kind(kind) {}

  DeviceKind kind;
  std::optional<std::string> choice;  // the player's device; none: the system default
  bool chosen_in_this_run = false;    // a switch made it: later connections keep it
  OpenedStream opened;                // no stream: nothing runs
  std::optional<std::string> failure;  // why nothing runs, or why the last switch failed

  bool stalled = false;    // the running stream stopped calling back
  bool low_power = false;  // the running stream was told nobody hears or sends what it carries
  bool paused = false;     // the running stream was told to deliver nothing

  // Reopening a lost one.
  Clock::time_point next_attempt{};
  bool waiting_logged = false;
  // Moving back to a device that a layer still lists but that will not open (Wine lists the
  // devices of its start for good) is tried at each look; it is logged once per device.
  std::optional<std::string> move_failure_logged;

  bool running() const { return opened.stream != nullptr; }
};

AudioEngine::AudioEngine(std::shared_ptr<backend::Host> host, base::Shared<state::AudioSettings> settings,
                         std::shared_ptr<std::atomic<std::uint32_t>> mic_level, EngineTiming timing)
    : host_(std::move(host)),
      settings_(std::move(settings)),
      mic_level_(std::move(mic_level)),
      timing_(timing),
      capture_(std::make_unique<Side>(DeviceKind::input)),
      playback_(std::make_unique<Side>(DeviceKind::output)) {
  change_target_->engine = this;
  layer_reports_changes_ = host_->watch_changes([target = change_target_] {
    std::lock_guard lock(target->mutex);
    if (target->engine) target->engine->wake();
  });
  thread_ = std::thread([this] {
    base::name_this_thread("vorna-audio");
    run();
  });
}

AudioEngine::~AudioEngine() {
  {
    std::lock_guard lock(change_target_->mutex);
    change_target_->engine = nullptr;
  }
  {
    std::lock_guard lock(jobs_mutex_);
    stopping_ = true;
  }
  jobs_ready_.notify_one();
  thread_.join();
}

void AudioEngine::post(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(job));
  }
  jobs_ready_.notify_one();
}

void AudioEngine::wake() {
  {
    std::lock_guard lock(jobs_mutex_);
    woken_ = true;
  }
  jobs_ready_.notify_one();
}

void AudioEngine::run() {
  for (;;) {
    std::deque<std::function<void()>> jobs;
    bool layer_changed = false;
    {
      std::unique_lock lock(jobs_mutex_);
      jobs_ready_.wait_for(lock, timing_.tick, [&] { return stopping_ || woken_ || !jobs_.empty(); });
      if (stopping_) break;
      jobs.swap(jobs_);
      layer_changed = woken_;
      woken_ = false;
    }
    for (auto& job : jobs) job();
    supervise(layer_changed);
  }
  // The streams stop here, on the thread that ran them.
  capture_->opened = {};
  playback_->opened = {};
}

boost::asio::awaitable<void> AudioEngine::connect(CaptureSender sender, std::shared_ptr<Mixer> mixer,
                                                  std::optional<std::string> saved_input,
                                                  std::optional<std::string> saved_output) {
  std::function<bool()> job = [this, sender, mixer, saved_input, saved_output] {
    attach(sender, mixer, saved_input, saved_output);
    return true;
  };
  auto asked = ask<bool>(std::move(job), timing_.connect_wait);
  co_await std::move(asked);
}

boost::asio::awaitable<DeviceListing> AudioEngine::list_devices() {
  auto asked = ask<DeviceListing>([this] { return listing(); }, timing_.list_wait);
  std::optional<DeviceListing> answer = co_await std::move(asked);
  DeviceListing result;
  if (answer) result = std::move(*answer);
  co_return result;
}

boost::asio::awaitable<SwitchResult> AudioEngine::switch_device(DeviceKind kind, std::optional<std::string> name) {
  std::function<SwitchResult()> job = [this, kind, name] {
    return switch_side(kind == DeviceKind::input ? *capture_ : *playback_, name);
  };
  auto asked = ask<SwitchResult>(std::move(job), timing_.switch_wait);
  std::optional<SwitchResult> answer = co_await std::move(asked);
  SwitchResult result;
  if (answer) {
    result = std::move(*answer);
  } else {
    // Like a failed enumeration: the sound system did not answer. The switch still happens
    // if it answers later, and the status shows it then.
    result.error = fmt::format("{}: the sound system did not answer within {} s",
                               kind == DeviceKind::input ? "input_devices" : "output_devices",
                               timing_.switch_wait.count() / 1000);
  }
  co_return result;
}

AudioStatus AudioEngine::status() const {
  std::lock_guard lock(status_mutex_);
  AudioStatus now = status_;
  // Read from the streams themselves: the engine's thread may be stuck in a call to a sound
  // server that hangs, and the status must not go on saying that all is well meanwhile.
  const auto at = StreamWatch::Clock::now();
  const auto unhealthy = [&](const std::shared_ptr<StreamWatch>& watch) -> std::optional<std::string> {
    if (!watch) return std::nullopt;
    if (watch->failed()) return watch->reason();
    if (const auto quiet = overdue(*watch, at)) return no_audio_for(*quiet);
    return std::nullopt;
  };
  if (now.capture_ok && unhealthy(capture_watch_)) now.capture_ok = false;
  // A paused microphone is silent by design; an output on the same sound server that stopped
  // calling back tells that the server itself stopped answering.
  if (now.capture_ok && capture_watch_ && capture_watch_->paused() && unhealthy(playback_watch_)) {
    now.capture_ok = false;
  }
  // A capture stream that ended records from no device, as the engine will say once its
  // thread has looked; say so at once. (Playback names its device on, with the error.)
  if (capture_watch_ && capture_watch_->failed()) now.input_device.reset();
  if (now.playback_ok) {
    if (auto reason = unhealthy(playback_watch_)) {
      now.playback_ok = false;
      now.playback_error = std::move(reason);
    }
  }
  return now;
}

std::optional<std::string> AudioEngine::saved_input() const {
  std::lock_guard lock(status_mutex_);
  return saved_input_;
}

std::optional<std::string> AudioEngine::saved_output() const {
  std::lock_guard lock(status_mutex_);
  return saved_output_;
}

void AudioEngine::attach(CaptureSender sender, std::shared_ptr<Mixer> mixer, std::optional<std::string> saved_input,
                         std::optional<std::string> saved_output) {
  auto& session_log = logging::get(logging::Target::mumble_client);
  sender_ = std::move(sender);
  mixer_ = std::move(mixer);
  if (!capture_->chosen_in_this_run) capture_->choice = std::move(saved_input);
  if (!playback_->chosen_in_this_run) playback_->choice = std::move(saved_output);
  const auto now = Clock::now();

  // The streams of the last connection feed its queue and Mixer, which nobody reads any
  // more: both sides open again. A saved device that is missing gives way to the default
  // here, as at every start; once running, the engine moves back when it returns.
  try {
    std::optional<OpenedStream> opened;
    if (capture_->choice) {
      try {
        opened = open_on(*capture_, capture_->choice);
      } catch (const std::exception& error) {
        session_log.warn(logging::texts::mic_restore_failed, *capture_->choice, base::one_line_error_chain(error));
      }
    }
    if (!opened) opened = open_on(*capture_, std::nullopt);
    install(*capture_, std::move(*opened));
  } catch (const std::exception& error) {
    session_log.warn(logging::texts::capture_init_failed, base::one_line_error_chain(error));
    capture_->opened = {};
    capture_->paused = false;
    capture_paused_.store(false);
    mic_level_->store(0);
    capture_->failure = error.what();
    capture_->next_attempt = now + timing_.retry;
    capture_->waiting_logged = true;
  }

  try {
    std::optional<OpenedStream> opened;
    if (playback_->choice) {
      try {
        opened = open_on(*playback_, playback_->choice);
      } catch (const std::exception& error) {
        session_log.warn(logging::texts::output_restore_failed, *playback_->choice, base::one_line_error_chain(error));
      }
    }
    if (!opened) opened = start_playback(*host_, settings_, mixer_, [this] { wake(); });
    install(*playback_, std::move(*opened));
  } catch (const std::exception& error) {
    session_log.warn(logging::texts::playback_init_failed, base::one_line_error_chain(error));
    playback_->opened = {};
    playback_->failure = error.what();
    playback_->next_attempt = now + timing_.retry;
    playback_->waiting_logged = true;
  }
  publish();
}

DeviceListing AudioEngine::listing() {
  DeviceListing result;
  result.default_input = default_input_device_name(*host_);
  result.default_output = default_output_device_name(*host_);
  result.inputs = list_input_devices(*host_);
  result.outputs = list_output_devices(*host_);
  return result;
}

SwitchResult AudioEngine::switch_side(Side& side, std::optional<std::string> name) {
  SwitchResult result;
  if (side.kind == DeviceKind::input ? !sender_ : !mixer_) {
    result.error = not_initialized_refusal(side.kind);
    return result;
  }
  try {
    OpenedStream opened = open_on(side, name);
    result.selected = opened.device_name;
    side.choice = std::move(name);
    side.chosen_in_this_run = true;
    install(side, std::move(opened));
  } catch (const std::exception& error) {
    result.error = error.what();
    // The running stream goes on; the output's error is shown until it next opens.
    if (side.kind == DeviceKind::output) side.failure = result.error;
    publish();
  }
  return result;
}

void AudioEngine::supervise(bool layer_changed) {
  const auto now = Clock::now();
  const bool poll_due = !layer_reports_changes_ && now >= next_poll_;
  if (poll_due) next_poll_ = now + timing_.poll;
  const bool look = layer_changed || poll_due;
  for (Side* side : {capture_.get(), playback_.get()}) {
    const bool attached = side->kind == DeviceKind::input ? sender_.has_value() : mixer_ != nullptr;
    if (!attached) continue;
    watch_stream(*side, now);
    if (!side->running()) {
      reopen(*side, now, look);
    } else if (look) {
      follow_choice(*side);
    }
  }
  save_power_while_muted();
}

// A muted microphone's buffers only move the meter, which needs no 10 ms pieces; a silent
// output with nobody talking only plays silence. Both may then wake less often. Speech that
// starts while the output is silent brings the small buffers back (so the mix is taken in
// small pieces whenever there is a voice in it); the gate opening does too, within a tick.
void AudioEngine::save_power_while_muted() {
  bool mic_muted = capture_->low_power;
  bool output_silent = playback_->low_power;
  settings_->try_with([&](const state::AudioSettings& settings) {
    mic_muted = settings.mute_input || settings.hard_mute;
    output_silent = settings.mute_output || !settings.output_gate_open;
  });
  const auto apply = [](Side& side, bool low_power) {
    if (!side.running() || low_power == side.low_power) return;
    side.opened.stream->set_low_power(low_power);
    side.low_power = low_power;
  };
  apply(*capture_, mic_muted);
  // Nobody hears a muted microphone, and its level is only worth measuring while someone
  // looks at the meter: otherwise the stream stops altogether, and the sound server and the
  // bridge both sleep (a muted microphone still delivers small buffers many times a second
  // whenever it carries sound).
  const Clock::rep meter_read = meter_read_at_.load();  // 0: never
  const bool meter_wanted = meter_read != 0 && Clock::now() - Clock::time_point(Clock::duration(meter_read)) < timing_.meter_hold;
  if (capture_->running() && (mic_muted && !meter_wanted) != capture_->paused) {
    const bool pause = !capture_->paused;
    if (capture_->opened.stream->set_paused(pause)) {
      capture_->paused = pause;
      capture_->opened.watch->set_paused(pause);
      capture_paused_.store(pause);
      // Nothing measures the level while paused; an old level would read as a live one.
      if (pause) mic_level_->store(0);
    }
  }
  if (output_silent && mixer_) {
    for (const SpeakerSnapshot& speaker : mixer_->speakers()) {
      if (speaker.playing() || speaker.priming()) output_silent = false;
    }
  }
  apply(*playback_, output_silent);
}

void AudioEngine::meter_read() {
  meter_read_at_.store(Clock::now().time_since_epoch().count());
  // An empty job is enough: supervise() runs after every job and resumes the microphone.
  // wake() would say the devices changed and cost a device-list query per read. One at a time:
  // a stuck engine thread must not collect a job per read.
  if (capture_paused_.load() && !resume_asked_.exchange(true)) post([this] { resume_asked_.store(false); });
}

void AudioEngine::watch_stream(Side& side, Clock::time_point now) {
  if (!side.running()) return;
  const StreamWatch& watch = *side.opened.watch;
  if (watch.failed()) {
    if (side.kind == DeviceKind::input) {
      log().warn(logging::texts::capture_stream_error, watch.reason());
    } else {
      log().warn(logging::texts::playback_stream_error, watch.reason());
    }
    lose(side, watch.reason(), now);
    return;
  }
  const auto late = overdue(watch, now);
  if (!late) {
    if (side.stalled) {
      side.stalled = false;
      side.failure.reset();
      log().info(logging::texts::stream_resumed, side_word(side.kind), side.opened.device_name);
      publish();
    }
    return;
  }
  const auto quiet = *late;
  if (!side.stalled) {
    side.stalled = true;
    side.failure = fmt::format("no audio from '{}' for {} ms", side.opened.device_name, ms(quiet));
    log().warn(logging::texts::stream_stalled, side_word(side.kind), side.opened.device_name, ms(quiet));
    if (side.kind == DeviceKind::input) mic_level_->store(0);
    publish();
  }
  if (side.stalled && quiet >= timing_.give_up) {
    const std::string reason = no_audio_for(quiet);
    log().warn(logging::texts::stream_lost, side_word(side.kind), side.opened.device_name, reason);
    lose(side, reason, now);
  }
}

void AudioEngine::lose(Side& side, const std::string& reason, Clock::time_point now) {
  side.opened = {};
  side.paused = false;
  if (side.kind == DeviceKind::input) capture_paused_.store(false);
  if (side.kind == DeviceKind::input) mic_level_->store(0);  // after the stream stopped: nothing writes it again
  side.failure = reason;
  side.stalled = false;
  side.next_attempt = now;
  side.waiting_logged = false;
  publish();
}

void AudioEngine::reopen(Side& side, Clock::time_point now, bool layer_changed) {
  if (now < side.next_attempt && !layer_changed) return;
  try {
    OpenedStream opened = open_with_fallback(side);
    log().info(logging::texts::device_back, side_word(side.kind), opened.device_name);
    install(side, std::move(opened));
  } catch (const std::exception& error) {
    side.failure = error.what();
    side.next_attempt = now + timing_.retry;
    if (!side.waiting_logged) {
      log().warn(logging::texts::device_waiting, side_word(side.kind), base::one_line_error_chain(error));
      side.waiting_logged = true;
    }
    publish();
  }
}

void AudioEngine::follow_choice(Side& side) {
  const std::optional<std::string> wanted = side.choice ? side.choice : default_name(side);
  if (!wanted || *wanted == side.opened.device_name) return;
  // A chosen device that is still gone is not worth an attempt (and a log line) each time.
  if (side.choice && !listed(side, *side.choice)) return;
  try {
    OpenedStream opened = open_on(side, wanted);
    log().info(logging::texts::device_follow, side_word(side.kind), opened.device_name,
               side.choice ? "the chosen device is back" : "the new system default");
    install(side, std::move(opened));
  } catch (const std::exception& error) {
    if (side.move_failure_logged == wanted) return;
    log().warn(logging::texts::device_move_failed, side_word(side.kind), *wanted, base::one_line_error_chain(error));
    side.move_failure_logged = wanted;
  }
}

OpenedStream AudioEngine::open_on(Side& side, const std::optional<std::string>& name) {
  const auto wake_engine = [this] { wake(); };
  if (side.kind == DeviceKind::input) return open_capture(*host_, settings_, mic_level_, *sender_, name, wake_engine);
  return open_playback(*host_, settings_, mixer_, name, wake_engine);
}

// A lost microphone comes back only as the player's choice (which may be the default);
// playback takes the chosen device, else the default, else any output that opens, quietly:
// this runs every few seconds while nothing plays.
OpenedStream AudioEngine::open_with_fallback(Side& side) {
  if (side.kind == DeviceKind::input) return open_on(side, side.choice);
  std::optional<std::string> first_error;
  std::vector<std::optional<std::string>> candidates;
  if (side.choice) candidates.push_back(side.choice);
  candidates.push_back(std::nullopt);
  for (const std::string& name : list_output_devices(*host_)) candidates.push_back(name);
  for (const auto& candidate : candidates) {
    try {
      return open_on(side, candidate);
    } catch (const std::exception& error) {
      if (!first_error) first_error = base::one_line_error_chain(error);
    }
  }
  throw std::runtime_error(first_error.value_or("no output device"));
}

void AudioEngine::install(Side& side, OpenedStream opened) {
  side.opened = std::move(opened);  // the new stream already plays; the old one stops here
  side.stalled = false;
  side.low_power = false;
  side.paused = false;
  if (side.kind == DeviceKind::input) capture_paused_.store(false);
  side.failure.reset();
  side.waiting_logged = false;
  side.move_failure_logged.reset();
  publish();
}

std::optional<std::string> AudioEngine::default_name(const Side& side) {
  return side.kind == DeviceKind::input ? default_input_device_name(*host_) : default_output_device_name(*host_);
}

bool AudioEngine::listed(const Side& side, const std::string& name) {
  const std::vector<std::string> names =
      side.kind == DeviceKind::input ? list_input_devices(*host_) : list_output_devices(*host_);
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<std::chrono::steady_clock::duration> AudioEngine::overdue(const StreamWatch& watch,
                                                                       std::chrono::steady_clock::time_point now) const {
  // A sound server may take a second or two to get a new stream going on a busy machine (it
  // takes the first buffers, then nothing until the device runs); that is no stall yet.
  if (watch.age(now) < timing_.first_buffer || watch.paused()) return std::nullopt;
  const auto quiet = watch.quiet_for(now);
  if (quiet < timing_.stall) return std::nullopt;
  return quiet;
}

void AudioEngine::publish() {
  std::lock_guard lock(status_mutex_);
  status_.capture_ok = capture_->running() && !capture_->stalled;
  status_.playback_ok = playback_->running() && !playback_->stalled;
  status_.playback_error = playback_->failure;
  status_.input_device = capture_->running() ? std::optional(capture_->opened.device_name) : std::nullopt;
  status_.output_device = playback_->running() ? std::optional(playback_->opened.device_name) : std::nullopt;
  capture_watch_ = capture_->running() ? capture_->opened.watch : nullptr;
  playback_watch_ = playback_->running() ? playback_->opened.watch : nullptr;
  status_.capture_attached = sender_.has_value();
  status_.playback_attached = mixer_ != nullptr;
  // No choice is a choice too: the system default, whichever device that is at the time.
  saved_input_ = capture_->choice;
  saved_output_ = playback_->choice;
}

}  // namespace vorna::audio
