// The WASAPI layer under Wine when a device goes away, on the PulseAudio server of the Windows
// test run (see wasapi_device_test.cpp): the test run's "Vorna_Test_Headset" sink is unloaded
// under a playing stream and loaded again afterwards. Wine then fails the stream's calls with
// AUDCLNT_E_DEVICE_INVALIDATED, as Windows does for an unplugged headset. A data callback that
// throws stands for any other failure of the stream's thread.
// Also: the 6-channel layout keeps the engine's channel 1 on the front right speaker, and the
// host registers (and ends) its endpoint notification client.
// Wine reads its endpoint list once per process, so every test changes the sinks before its
// first device call; ctest runs each test in a process of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/backend/wasapi/wasapi_endpoint.h"
#include "audio/backend/wasapi/wasapi_host.h"
#include "signal_analysis.h"
#include "wasapi_pulse_control.h"

namespace vorna::audio {
namespace {

using namespace std::chrono_literals;
using backend::DevicePtr;
using backend::SampleFormat;
using backend::StreamConfig;

const std::string headset_sink = "vorna_test_headset";
const std::string headset = "Vorna_Test_Headset";

template <class Predicate>
bool eventually(Predicate&& done, std::chrono::milliseconds limit = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

DevicePtr render_device(backend::Host& host, const std::string& name) {
  for (auto& device : host.output_devices()) {
    if (device->name() == name) return device;
  }
  return nullptr;
}

class WasapiDeviceLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VORNA_TEST_PULSE")) {
      FAIL() << "VORNA_TEST_PULSE is not set: run these tests through scripts/windows/test.sh, whose "
                "PulseAudio server (with the sink vorna_test_headset) Wine plays through.";
    }
  }
  testing::RunSink sink{headset_sink, headset};
  backend::wasapi::WasapiHost host;
};

// Everything a stream told its owner, and whether it still called after the end.
struct StreamWitness {
  std::mutex mutex;
  std::vector<std::string> errors;
  std::atomic<int> data_calls{0};
  std::atomic<int> data_calls_after_error{0};
  std::atomic<bool> ended{false};
  std::unique_ptr<backend::Stream> stream;  // set before play(); dropped by the callback in one case

  void data() {
    if (ended) ++data_calls_after_error;
    ++data_calls;
  }
  void error(const std::string& why, bool drop) {
    {
      std::lock_guard lock(mutex);
      errors.push_back(why);
    }
    if (drop) stream.reset();  // dropping a stream from its own error callback
    ended = true;              // the test reads `stream` only after this
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return errors;
  }
};

struct LossCase {
  const char* name;
  bool unload_sink;       // else the data callback throws after 20 calls
  bool drop_in_callback;  // the error callback drops the stream itself
  const char* reason;     // a part of the error text
};

void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

class StreamEndTest : public WasapiDeviceLossTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(StreamEndTest, TellsOnceAndCallsNoMore) {
  const LossCase& c = GetParam();
  const DevicePtr device = render_device(host, headset);
  ASSERT_TRUE(device) << "no render endpoint " << headset;
  const StreamConfig config = device->default_output_config();
  auto witness = std::make_shared<StreamWitness>();
  const bool drop = c.drop_in_callback;
  witness->stream = device->build_output_stream(
      config,
      [witness, unload = c.unload_sink](const backend::OutputBuffer& buffer) {
        std::visit([](auto out) { std::fill(out.begin(), out.end(), 0); }, buffer);
        witness->data();
        if (!unload && witness->data_calls == 20) throw std::runtime_error("the engine's callback failed");
      },
      [witness, drop](const std::string& why) { witness->error(why, drop); });
  witness->stream->play();
  ASSERT_TRUE(eventually([&] { return witness->data_calls >= 10; })) << "the stream never played";

  if (c.unload_sink) sink.unload();
  ASSERT_TRUE(eventually([&] { return witness->ended.load(); }, 5000ms)) << "no error within 5 s of the end";
  // Time for a second report or a stray buffer to show up.
  std::this_thread::sleep_for(500ms);
  const std::vector<std::string> errors = witness->seen();
  std::printf("[ %s ] error: %s\n", c.name, errors.empty() ? "" : errors.front().c_str());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors.front().find(c.reason), std::string::npos) << errors.front();
  EXPECT_EQ(witness->data_calls_after_error, 0);
  if (c.drop_in_callback) {
    EXPECT_EQ(witness->stream, nullptr);
  } else {
    // An ended stream says why when asked to play again, and drops cleanly.
    try {
      witness->stream->play();
      ADD_FAILURE() << "play() on an ended stream succeeded";
    } catch (const backend::DeviceError& error) {
      EXPECT_EQ(std::string(error.what()), errors.front());
    }
    witness->stream.reset();
  }
  EXPECT_EQ(witness->seen().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StreamEndTest,
    ::testing::Values(LossCase{"sink_unloaded", true, false, "AUDCLNT_E_DEVICE_INVALIDATED"},
                      LossCase{"sink_unloaded_dropped_by_its_error_callback", true, true, "AUDCLNT_E_DEVICE_INVALIDATED"},
                      LossCase{"data_callback_throws", false, false, "the engine's callback failed"},
                      LossCase{"data_callback_throws_dropped_by_its_error_callback", false, true,
                               "the engine's callback failed"}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return std::string(info.param.name); });

TEST_F(WasapiDeviceLossTest, AStreamDoesNotComeBackWithItsSink) {
  // The sink loaded again is a new device to the server; the old stream stays ended (its
  // owner opens a new one) and never plays on anything else.
  const DevicePtr device = render_device(host, headset);
  ASSERT_TRUE(device);
  auto witness = std::make_shared<StreamWitness>();
  witness->stream = device->build_output_stream(
      device->default_output_config(),
      [witness](const backend::OutputBuffer& buffer) {
        std::visit([](auto out) { std::fill(out.begin(), out.end(), 0); }, buffer);
        witness->data();
      },
      [witness](const std::string& why) { witness->error(why, false); });
  witness->stream->play();
  ASSERT_TRUE(eventually([&] { return witness->data_calls >= 10; }));
  sink.unload();
  ASSERT_TRUE(eventually([&] { return witness->ended.load(); }, 5000ms));
  sink.load("");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(witness->data_calls_after_error, 0);
  EXPECT_EQ(witness->seen().size(), 1u);
  witness->stream.reset();
}

TEST_F(WasapiDeviceLossTest, RightChannelIsHeardOnTheFrontRightOfASurroundSink) {
  const std::string layout = "front-left,front-right,front-center,lfe,rear-left,rear-right";
  const char* const names[] = {"front left", "front right", "front centre", "LFE", "rear left", "rear right"};
  sink.load("channels=6 channel_map=" + layout);
  const DevicePtr device = render_device(host, headset);
  ASSERT_TRUE(device);
  const StreamConfig mix = device->default_output_config();
  ASSERT_EQ(mix.channels, 6) << "Wine did not offer the sink's own layout";

  // The mix's own six channels, and stereo when the endpoint takes it (the engine prefers it).
  std::vector<StreamConfig> configs{mix};
  for (const auto& range : device->supported_output_configs()) {
    if (range.channels == 2 && range.format == SampleFormat::F32) configs.push_back({2, range.min_rate, range.format});
  }
  for (const StreamConfig& config : configs) {
    SCOPED_TRACE(std::to_string(config.channels) + " channels");
    std::atomic<int> calls{0};
    double phase = 0;
    auto stream = device->build_output_stream(
        config,
        [&](const backend::OutputBuffer& buffer) {
          const auto out = std::get<std::span<float>>(buffer);
          for (std::size_t i = 0; i + config.channels <= out.size(); i += config.channels) {
            for (std::size_t ch = 0; ch < config.channels; ++ch) out[i + ch] = 0;
            out[i + 1] = static_cast<float>(0.5 * std::sin(phase));  // the engine's right channel
            phase += 2 * std::numbers::pi * 1000.0 / config.sample_rate;
          }
          ++calls;
        },
        [](const std::string&) {});
    stream->play();
    ASSERT_TRUE(eventually([&] { return calls >= 20; }));
    const std::vector<float> frames = testing::record_monitor(headset_sink, mix.sample_rate, 6, layout, 3);
    stream.reset();
    const std::size_t skip = mix.sample_rate / 5 * 6;  // the recorder's start
    ASSERT_GT(frames.size(), skip + mix.sample_rate / 2 * 6) << "recorded " << frames.size() / 6 << " frames";
    for (std::size_t ch = 0; ch < 6; ++ch) {
      std::vector<float> channel;
      for (std::size_t i = skip + ch; i < frames.size(); i += 6) channel.push_back(frames[i]);
      // In 50 ms blocks: a period the loaded machine dropped is not a wrong level.
      const double peak = testing::steady_peak_of(std::span<const float>(channel), mix.sample_rate / 20);
      std::printf("[ surround ] %u-channel stream: %s %.4f (rms %.4f, missing 5 ms blocks %.1f %%)\n", config.channels, names[ch], peak,
                  testing::rms_of(std::span<const float>(channel)) * std::numbers::sqrt2,
                  100 * testing::missing_share_of(std::span<const float>(channel), mix.sample_rate / 200, 0.5));
      if (ch == 1) {
        EXPECT_NEAR(peak, 0.5, 0.05) << names[ch];
      } else if (config.channels == 6 || ch == 0 || ch == 4) {
        // A stereo stream is upmixed on its way (under Wine: the right channel also on the
        // rear right and at half level on the centre); nothing ever reaches a left speaker.
        EXPECT_LT(peak, 0.01) << names[ch];
      }
    }
  }
}

TEST_F(WasapiDeviceLossTest, HostRegistersOneNotificationClientForItsLife) {
  std::atomic<int> changes{0};
  {
    backend::wasapi::WasapiHost watching;
    // Registered under Wine as well, but the engine is asked to look for itself: Wine reports
    // no sink that comes or goes.
    EXPECT_EQ(watching.watch_changes([&] { ++changes; }), !backend::wasapi::under_wine());
    EXPECT_FALSE(watching.watch_changes([&] { ++changes; })) << "a second registration";
    // The watching host still lists and plays.
    const DevicePtr device = render_device(watching, headset);
    ASSERT_TRUE(device);
    auto stream = device->build_output_stream(
        device->default_output_config(),
        [](const backend::OutputBuffer& buffer) { std::visit([](auto out) { std::fill(out.begin(), out.end(), 0); }, buffer); },
        [](const std::string&) {});
    stream->play();
  }  // unregisters here; a hang would stop the test run
  std::printf("[ watch ] notifications seen: %d\n", changes.load());
  EXPECT_FALSE(backend::wasapi::WasapiHost().watch_changes(nullptr)) << "nothing to call";
}

}  // namespace
}  // namespace vorna::audio
