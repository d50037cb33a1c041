// The audio engine against a real PulseAudio server that changes under it: switching while
// streams run, a chosen sink or microphone unloaded and loaded again, the default sink
// changed, the server restarted and frozen. The figures asked of the engine are those a
// player notices: the status tells within a second, sound is back within a few.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cmath>
#include <numbers>
#include <set>
#include <thread>

#include "audio/engine/audio_engine.h"
#include "log_capture.h"
#include "pulse_server.h"
#include "state/bridge_state.h"

namespace vorna::audio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class Predicate>
bool eventually(Predicate&& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class PulseAudioEngineTest : public ::testing::Test {
 protected:
  testing::PulseServer server;
  base::Shared<state::AudioSettings> settings = base::make_shared_guarded(state::AudioSettings{});
  std::shared_ptr<std::atomic<std::uint32_t>> level = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<state::PlayerPosition> listener = std::make_shared<state::PlayerPosition>();
  testing::LogCapture log;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runtime{[this] { io.run(); }};
  std::optional<CaptureSender> sender = CaptureSender::make_queue();
  std::shared_ptr<Mixer> mixer = std::make_shared<Mixer>(listener);
  std::unique_ptr<AudioEngine> engine;
  std::vector<std::unique_ptr<backend::Stream>> tones;

  PulseAudioEngineTest() {
    settings->with([](auto& s) { s.mute_input = false; });
  }

  ~PulseAudioEngineTest() override {
    engine.reset();
    tones.clear();
    work.reset();
    io.stop();
    runtime.join();
  }

  template <class T>
  T wait(asio::awaitable<T> awaitable) {
    return asio::co_spawn(io, std::move(awaitable), asio::use_future).get();
  }

  void start(std::optional<std::string> saved_input = std::nullopt,
             std::optional<std::string> saved_output = std::nullopt) {
    engine = std::make_unique<AudioEngine>(std::make_shared<backend::pulse::PulseHost>(), settings, level);
    asio::co_spawn(io, engine->connect(*sender, mixer, std::move(saved_input), std::move(saved_output)),
                   asio::use_future)
        .get();
  }

  // A half-scale 1 kHz tone into a feed sink, so the microphones fed by it hear it.
  void play_tone(const std::string& sink_description) {
    backend::pulse::PulseHost host;
    tones.push_back(testing::play_tone(host, sink_description));
    if (!tones.back()) FAIL() << "no sink " << sink_description;
  }

  // Loads a module and returns its index, for unloading it again.
  std::string load(const std::string& module_arguments) {
    std::string index = server.pactl("load-module " + module_arguments);
    while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
    return index;
  }

  AudioStatus status() const { return engine->status(); }
};

constexpr const char* usb_headset = "module-null-sink sink_name=usb_headset rate=48000 channels=2 "
                                    "'sink_properties=device.description=\"USB\\ Headset\"'";
constexpr const char* usb_mic = "module-remap-source master=mic_feed.monitor source_name=usb_mic "
                                "'source_properties=device.description=\"USB\\ Mic\"'";

TEST_F(PulseAudioEngineTest, SwitchesWhileStreamsRunAndAFailedSwitchChangesNothing) {
  start();
  AudioStatus now = status();
  EXPECT_TRUE(now.capture_ok && now.playback_ok);
  EXPECT_EQ(now.input_device, "Test Microphone");
  EXPECT_EQ(now.output_device, "Bridge Speakers A");

  const DeviceListing listing = wait(engine->list_devices());
  EXPECT_EQ(listing.outputs,
            (std::vector<std::string>{"Bridge Speakers A", "Bridge Speakers B", "Mic Feed", "Headset Feed"}));
  EXPECT_EQ(listing.inputs, (std::vector<std::string>{"Test Microphone", "Headset Microphone"}));
  EXPECT_EQ(listing.default_output, "Bridge Speakers A");

  // The capture queue carries the new microphone's rate, and only that, after the swap.
  play_tone("Headset Feed");
  const auto queue = sender->queue();
  EXPECT_EQ(wait(engine->switch_device(DeviceKind::input, "Headset Microphone")).selected, "Headset Microphone");
  std::set<std::uint32_t> rates;
  const auto collect = [&] {
    while (queue->try_receive([&](const CaptureChunk& chunk) { rates.insert(chunk.sample_rate); })) {
    }
  };
  ASSERT_TRUE(eventually([&] { collect(); return rates.count(16000) > 0; }, 5000ms));
  std::this_thread::sleep_for(100ms);
  rates.clear();
  collect();
  EXPECT_EQ(rates, (std::set<std::uint32_t>{16000}));

  EXPECT_EQ(wait(engine->switch_device(DeviceKind::output, "Bridge Speakers B")).selected, "Bridge Speakers B");
  const SwitchResult failed = wait(engine->switch_device(DeviceKind::output, "Nowhere"));
  EXPECT_EQ(failed.error, "output device 'Nowhere' not found");
  now = status();
  EXPECT_EQ(now.output_device, "Bridge Speakers B");
  EXPECT_TRUE(now.playback_ok);
  EXPECT_EQ(now.playback_error, "output device 'Nowhere' not found");
  EXPECT_EQ(engine->saved_output(), "Bridge Speakers B");

  EXPECT_EQ(wait(engine->switch_device(DeviceKind::output, std::nullopt)).selected, "Bridge Speakers A");
  EXPECT_EQ(status().playback_error, std::nullopt);
  EXPECT_EQ(log.text().find("stream error"), std::string::npos) << log.text();
}

TEST_F(PulseAudioEngineTest, AnUnloadedSinkFallsBackAndTheChosenOneIsTakenBackWhenItReturns) {
  std::string module = load(usb_headset);
  start(std::nullopt, "USB Headset");
  ASSERT_EQ(status().output_device, "USB Headset");

  server.pactl("unload-module " + module);
  // Within a second the status no longer says the headset plays: not ok, or already on the
  // stand-in (the engine may be that quick).
  ASSERT_TRUE(eventually([&] { return !status().playback_ok || status().output_device != "USB Headset"; }, 1000ms))
      << log.text();
  EXPECT_TRUE(eventually([&] { return log.text().find("playback stream error: ") != std::string::npos; }, 1000ms));
  ASSERT_TRUE(eventually([&] { return status().output_device == "Bridge Speakers A" && status().playback_ok; }, 2000ms))
      << log.text();
  EXPECT_EQ(engine->saved_output(), "USB Headset");

  module = load(usb_headset);
  EXPECT_TRUE(eventually([&] { return status().output_device == "USB Headset"; }, 3000ms)) << log.text();
  EXPECT_NE(log.text().find("[audio] playback moves to 'USB Headset' (the chosen device is back)"), std::string::npos)
      << log.text();
}

TEST_F(PulseAudioEngineTest, AnUnloadedMicrophoneIsWaitedForAndNoOtherGoesLive) {
  play_tone("Mic Feed");
  std::string module = load(usb_mic);
  start("USB Mic");
  ASSERT_EQ(status().input_device, "USB Mic");
  ASSERT_TRUE(eventually([&] { return level->load() > 300; }, 3000ms));

  server.pactl("unload-module " + module);
  ASSERT_TRUE(eventually([&] { return !status().capture_ok; }, 1000ms)) << log.text();
  EXPECT_EQ(status().input_device, std::nullopt);
  EXPECT_EQ(level->load(), 0u);
  // "Test Microphone" hears the same tone and stays closed: the meter stays at nothing.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(level->load(), 0u);
  EXPECT_FALSE(status().capture_ok);

  module = load(usb_mic);
  EXPECT_TRUE(eventually([&] { return status().input_device == "USB Mic" && level->load() > 300; }, 4000ms))
      << log.text();
}

// A muted microphone nobody reads the meter of delivers nothing (the sound server holds its
// stream corked), yet reads as healthy; reading the meter brings it back and the level moves
// within a moment; a few seconds after the last read, and when unmuted, it is paused or runs
// again as it should.
TEST_F(PulseAudioEngineTest, AMutedMicrophoneRunsOnlyWhileTheMeterIsRead) {
  const auto corked = [&] {
    const std::string outputs = server.pactl("list source-outputs");
    return outputs.find("Corked: yes") != std::string::npos;
  };
  play_tone("Mic Feed");
  settings->with([](auto& s) { s.mute_input = true; });  // and the output gate closed, as at start
  start();
  ASSERT_TRUE(eventually(corked, 3000ms)) << server.pactl("list source-outputs");
  std::this_thread::sleep_for(2500ms);  // longer than a stall may last
  EXPECT_EQ(level->load(), 0u) << "a paused microphone has no level";
  EXPECT_TRUE(status().capture_ok && status().playback_ok) << log.text();

  // The game's settings screen polls the meter.
  const auto read_meter_for = [&](std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    bool moved = false;
    while (std::chrono::steady_clock::now() < until) {
      engine->meter_read();
      moved = moved || level->load() > 300;
      std::this_thread::sleep_for(100ms);
    }
    return moved;
  };
  EXPECT_TRUE(read_meter_for(1500ms)) << log.text();
  EXPECT_FALSE(corked());
  EXPECT_TRUE(eventually(corked, 6000ms)) << "paused again once nobody reads the meter";

  settings->with([](auto& s) { s.mute_input = false; });
  EXPECT_TRUE(eventually([&] { return !corked() && level->load() > 300; }, 3000ms)) << log.text();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(status().capture_ok && status().playback_ok) << log.text();
  EXPECT_EQ(log.text().find("stalled"), std::string::npos) << log.text();
}

TEST_F(PulseAudioEngineTest, WithoutAChoiceTheDefaultSinkIsFollowed) {
  start();
  ASSERT_EQ(status().output_device, "Bridge Speakers A");
  server.pactl("set-default-sink bridge_b");
  EXPECT_TRUE(eventually([&] { return status().output_device == "Bridge Speakers B"; }, 2000ms)) << log.text();
  // The microphone was not chosen either, and its default did not change: it stays.
  EXPECT_EQ(status().input_device, "Test Microphone");
}

TEST_F(PulseAudioEngineTest, ASoundServerRestartIsSurvived) {
  start();
  server.restart();
  EXPECT_TRUE(eventually([&] { return !status().playback_ok; }, 1000ms));
  EXPECT_TRUE(eventually(
      [&] {
        const AudioStatus now = status();
        return now.capture_ok && now.playback_ok && now.output_device == "Bridge Speakers A";
      },
      5000ms))
      << log.text();
}

TEST_F(PulseAudioEngineTest, AFrozenSoundServerIsReportedAndDeviceCallsEndAfterTheirBound) {
  start();
  std::this_thread::sleep_for(3500ms);  // past the time a new stream gets to start
  ASSERT_TRUE(status().playback_ok && status().capture_ok) << log.text();
  server.pause();
  ASSERT_TRUE(eventually([&] { return !status().playback_ok && !status().capture_ok; }, 2000ms)) << log.text();
  EXPECT_EQ(level->load(), 0u);
  // A switch fails with the reason, not with the server's "OK" for no error of its own.
  const SwitchResult switched = wait(engine->switch_device(DeviceKind::output, "Bridge Speakers B"));
  EXPECT_FALSE(switched.selected);
  EXPECT_EQ(switched.error, "output_devices: the sound server did not answer within 5 s");
  // No answer from the server: the listing gives up after its bound with nothing in it.
  const DeviceListing listing = wait(engine->list_devices());
  EXPECT_TRUE(listing.outputs.empty());

  server.resume();
  EXPECT_TRUE(eventually([&] { return status().playback_ok && status().capture_ok; }, 15000ms)) << log.text();
}

// A paused microphone is silent by design, so its own silence cannot show a frozen server;
// the output on the same server does, and the microphone is not reported as running then.
TEST_F(PulseAudioEngineTest, APausedMicrophoneOnAFrozenSoundServerIsNotReportedAsRunning) {
  settings->with([](auto& s) { s.mute_input = true; });
  start();
  std::this_thread::sleep_for(3500ms);  // paused, and past the time a new stream gets to start
  ASSERT_NE(server.pactl("list source-outputs").find("Corked: yes"), std::string::npos);
  ASSERT_TRUE(status().playback_ok && status().capture_ok) << log.text();
  server.pause();
  EXPECT_TRUE(eventually([&] { return !status().playback_ok && !status().capture_ok; }, 2000ms)) << log.text();
  server.resume();
  EXPECT_TRUE(eventually([&] { return status().playback_ok && status().capture_ok; }, 15000ms)) << log.text();
}

}  // namespace
}  // namespace vorna::audio
