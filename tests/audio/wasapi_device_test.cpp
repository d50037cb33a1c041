// The WASAPI device layer under Wine, on the PulseAudio server that the Windows test run
// starts before these tests (it sets VORNA_TEST_PULSE=1): null sinks "Vorna_Test_Speakers"
// (the server's default) and "Vorna_Test_Headset", and a source "Vorna_Test_Mic" (a remap of
// a third sink's monitor, a microphone as far as Wine can tell). Wine offers each sink as a
// render endpoint named by its description, each source as a capture endpoint, each sink's
// monitor too ("Monitor of <description>"), and one more endpoint of each kind, "PulseAudio",
// that follows the server's default sink or source and is the system default. The layer
// doesn't offer the monitors as inputs; the tests record them through endpoints of their own.
// Covered: lists, defaults, the mix format and the ranges the engine chooses from; tones
// played through render streams recorded back from the monitors at the expected level, and
// only on the sink played to, with streams paced by Windows' buffer events and by the sleeps
// used under Wine (also in low power); play() starting a stream and dropping it stopping its
// callbacks; a capture stream paused and resumed; the engine's own open_capture and
// open_playback on this layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "state/bridge_state.h"
#include "log_capture.h"
#include "signal_analysis.h"
#include "tone_speaker.h"
#include "audio/backend/wasapi/wasapi_com.h"
#include "audio/backend/wasapi/wasapi_device.h"
#include "audio/backend/wasapi/wasapi_endpoint.h"
#include "audio/backend/wasapi/wasapi_host.h"
#include "audio/engine/device_operations.h"

namespace vorna::audio {
namespace {

using namespace std::chrono_literals;
using backend::DevicePtr;
using backend::SampleFormat;
using backend::StreamConfig;
using ::testing::IsSupersetOf;

const std::string speakers = "Vorna_Test_Speakers";
const std::string headset = "Vorna_Test_Headset";
const std::string microphone = "Vorna_Test_Mic";
// Wine's endpoint for the server's default sink (render) and default source (capture).
const std::string wine_default = "PulseAudio";
std::string monitor_of(const std::string& sink) { return "Monitor of " + sink; }

template <class Predicate>
bool eventually(Predicate&& done, std::chrono::milliseconds limit = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

template <class F>
std::string failure_text(F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// A steady tone in a recording, measured per 20 ms window and taken as the median, so that a
// scheduling hiccup under Wine (a short gap) does not move the figures.
struct ToneFigures {
  double amplitude = 0;  // RMS × √2: the sine's peak
  double frequency = 0;
  double seconds = 0;  // how much of the recording was measured
};

// What of `channel` is measured: from 100 ms after the first sample above 0.05 in `loud` to
// 20 ms before the end.
std::span<const float> measured_part(std::span<const float> loud, std::span<const float> channel, std::uint32_t rate) {
  const auto first = std::find_if(loud.begin(), loud.end(), [](float v) { return std::abs(v) > 0.05f; });
  if (first == loud.end()) return {};
  const std::size_t begin = static_cast<std::size_t>(first - loud.begin()) + rate / 10;
  const std::size_t end = channel.size() > rate / 50 ? channel.size() - rate / 50 : 0;
  if (end <= begin) return {};
  return channel.subspan(begin, end - begin);
}

ToneFigures measure_tone(std::span<const float> loud, std::span<const float> channel, std::uint32_t rate) {
  const auto part = measured_part(loud, channel, rate);
  if (part.empty()) return {};
  std::vector<double> amplitudes, frequencies;
  const std::size_t window = rate / 50;
  for (std::size_t at = 0; at + window <= part.size(); at += window) {
    const auto piece = part.subspan(at, window);
    amplitudes.push_back(testing::rms_of(piece) * std::numbers::sqrt2);
    frequencies.push_back(testing::frequency_of(piece, rate));
  }
  return {median(amplitudes), median(frequencies), static_cast<double>(part.size()) / rate};
}

float peak_of(std::span<const float> channel) {
  float peak = 0;
  for (const float v : channel) peak = std::max(peak, std::abs(v));
  return peak;
}

using backend::wasapi::Pacing;

// Every capture endpoint Wine lists, monitors included, by name, as the layer's own devices.
std::vector<std::pair<std::string, DevicePtr>> all_capture_endpoints(Pacing pacing = backend::wasapi::system_pacing()) {
  using namespace backend::wasapi;
  ComApartment apartment;
  ComPtr<IMMDeviceCollection> endpoints;
  check(device_enumerator()->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, endpoints.put()), "list");
  UINT count = 0;
  check(endpoints->GetCount(&count), "count");
  std::vector<std::pair<std::string, DevicePtr>> found;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> endpoint;
    check(endpoints->Item(i, endpoint.put()), "read");
    const std::string name = friendly_name(*endpoint).value_or("");
    found.emplace_back(name, std::make_shared<WasapiDevice>(endpoint_id(*endpoint), Direction::capture, name, pacing));
  }
  return found;
}

DevicePtr find_device(backend::Host& host, bool input, const std::string& name,
                      Pacing pacing = backend::wasapi::system_pacing()) {
  if (input && name.starts_with("Monitor of ")) {
    for (auto& [listed, device] : all_capture_endpoints(pacing)) {
      if (listed == name) return device;
    }
    return nullptr;
  }
  for (auto& device : input ? host.input_devices() : host.output_devices()) {
    try {
      if (device->name() == name) return device;
    } catch (const backend::DeviceError&) {
    }
  }
  return nullptr;
}

// Stream errors a test's streams reported.
class ErrorLog {
 public:
  backend::ErrorCallback callback() {
    return [this](const std::string& error) {
      std::lock_guard lock(mutex_);
      errors_.push_back(error);
    };
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> errors_;
};

// Records a capture endpoint at its mix format's rate and channels, in the given sample
// format, as float frames.
class Recorder {
 public:
  Recorder(backend::Device& device, SampleFormat format, ErrorLog& errors, bool low_power = false) : format_(format) {
    config_ = device.default_input_config();
    config_.format = format;
    stream_ = device.build_input_stream(
        config_, [this](const backend::InputBuffer& buffer) { append(buffer); }, errors.callback());
    stream_->set_low_power(low_power);
    stream_->play();
  }
  // The stream goes first: its callback uses the members below.
  ~Recorder() { stream_.reset(); }

  const StreamConfig& config() const { return config_; }
  std::size_t frames() const {
    std::lock_guard lock(mutex_);
    return samples_.size() / config_.channels;
  }
  std::vector<float> channel(std::size_t index, std::size_t from_frame) const {
    std::lock_guard lock(mutex_);
    std::vector<float> out;
    for (std::size_t i = from_frame * config_.channels + index; i < samples_.size(); i += config_.channels) {
      out.push_back(samples_[i]);
    }
    return out;
  }
  int buffers_of_another_format() const { return wrong_format_; }

 private:
  void append(const backend::InputBuffer& buffer) {
    std::lock_guard lock(mutex_);
    if (format_ == SampleFormat::F32) {
      if (const auto* values = std::get_if<std::span<const float>>(&buffer)) {
        samples_.insert(samples_.end(), values->begin(), values->end());
        return;
      }
    } else if (const auto* values = std::get_if<std::span<const std::int16_t>>(&buffer)) {
      for (const std::int16_t v : *values) samples_.push_back(static_cast<float>(v) / 32768.0f);
      return;
    }
    ++wrong_format_;
  }

  SampleFormat format_;
  StreamConfig config_;
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::atomic<int> wrong_format_{0};
  std::unique_ptr<backend::Stream> stream_;
};

// Plays a 1 kHz sine of the given peak on every channel of a render endpoint.
class TonePlayer {
 public:
  TonePlayer(backend::Device& device, SampleFormat format, double peak, ErrorLog& errors, bool low_power = false)
      : format_(format), peak_(peak) {
    config_ = device.default_output_config();
    config_.format = format;
    stream_ = device.build_output_stream(
        config_, [this](const backend::OutputBuffer& buffer) { fill(buffer); }, errors.callback());
    stream_->set_low_power(low_power);
    stream_->play();
  }
  ~TonePlayer() { stream_.reset(); }
  int buffers_of_another_format() const { return wrong_format_; }

 private:
  template <class Sample>
  void fill(std::span<Sample> out, double scale) {
    for (std::size_t i = 0; i + config_.channels <= out.size(); i += config_.channels) {
      const double value = peak_ * std::sin(phase_);
      phase_ += 2 * std::numbers::pi * 1000.0 / config_.sample_rate;
      for (std::size_t c = 0; c < config_.channels; ++c) out[i + c] = static_cast<Sample>(value * scale);
    }
  }
  void fill(const backend::OutputBuffer& buffer) {
    if (format_ == SampleFormat::F32) {
      if (const auto* values = std::get_if<std::span<float>>(&buffer)) return fill(*values, 1.0);
    } else if (const auto* values = std::get_if<std::span<std::int16_t>>(&buffer)) {
      return fill(*values, 32767.0);
    }
    ++wrong_format_;
  }

  SampleFormat format_;
  double peak_;
  StreamConfig config_;
  double phase_ = 0;
  std::atomic<int> wrong_format_{0};
  std::unique_ptr<backend::Stream> stream_;
};

class WasapiDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("VORNA_TEST_PULSE")) {
      FAIL() << "VORNA_TEST_PULSE is not set: these tests need the PulseAudio server with the null sinks "
                "Vorna_Test_Speakers (default) and Vorna_Test_Headset that the Windows test run starts "
                "before them; Wine's audio goes through it. Run them through that script.";
    }
  }

  // On the system's host, or on one whose streams are paced as given.
  DevicePtr device(bool input, const std::string& name, std::optional<Pacing> pacing = std::nullopt) {
    backend::wasapi::WasapiHost paced(pacing.value_or(backend::wasapi::system_pacing()));
    DevicePtr found = pacing ? find_device(paced, input, name, *pacing) : find_device(*host, input, name);
    if (!found) ADD_FAILURE() << "no " << (input ? "capture" : "render") << " endpoint named '" << name << "'";
    return found;
  }

  std::shared_ptr<backend::Host> host = backend::platform_host();
  ErrorLog errors;
};

TEST_F(WasapiDeviceTest, ListsTheSinksAndMonitorsWithDefaultsAndMixFormat) {
  EXPECT_NE(dynamic_cast<backend::wasapi::WasapiHost*>(host.get()), nullptr) << "Windows builds use WASAPI";
  const std::vector<std::string> outputs = list_output_devices(*host);
  const std::vector<std::string> inputs = list_input_devices(*host);
  EXPECT_THAT(outputs, IsSupersetOf({wine_default, speakers, headset}));
  EXPECT_THAT(inputs, IsSupersetOf({wine_default, microphone}));
  // Wine lists the monitors as capture endpoints; the layer offers no player one of them.
  std::vector<std::string> all_inputs;
  for (const auto& [name, device] : all_capture_endpoints()) all_inputs.push_back(name);
  EXPECT_THAT(all_inputs, IsSupersetOf({wine_default, microphone, monitor_of(speakers), monitor_of(headset)}));
  std::vector<std::string> left_out;
  for (const std::string& name : all_inputs) {
    if (std::find(inputs.begin(), inputs.end(), name) == inputs.end()) left_out.push_back(name);
  }
  EXPECT_THAT(left_out, ::testing::Each(::testing::StartsWith("Monitor of ")));
  EXPECT_THAT(left_out, IsSupersetOf({monitor_of(speakers), monitor_of(headset)}));
  EXPECT_EQ(default_output_device_name(*host), wine_default);
  EXPECT_EQ(default_input_device_name(*host), wine_default);

  for (const std::string& sink : {speakers, headset}) {
    SCOPED_TRACE(sink);
    const DevicePtr render = device(false, sink);
    const DevicePtr monitor = device(true, monitor_of(sink));
    ASSERT_TRUE(render && monitor);
    const StreamConfig mix = render->default_output_config();
    std::printf("[ mix format ] %s: %u Hz, %u ch, %s\n", sink.c_str(), mix.sample_rate, mix.channels,
                std::string(backend::format_name(mix.format)).c_str());
    // Wine mixes in 32-bit float at the sink's own rate and channel count (stereo here).
    EXPECT_EQ(mix.channels, 2);
    EXPECT_EQ(mix.format, SampleFormat::F32);
    EXPECT_TRUE(mix.sample_rate == 44100 || mix.sample_rate == 48000) << mix.sample_rate;
    EXPECT_EQ(monitor->default_input_config(), mix);

    // Shared mode runs at the mix rate only; the endpoint takes float and 16-bit there.
    std::vector<std::string> ranges;
    for (const auto& range : render->supported_output_configs()) {
      ranges.push_back(std::to_string(range.min_rate) + "-" + std::to_string(range.max_rate) + " Hz " +
                       std::to_string(range.channels) + " ch " + std::string(backend::format_name(range.format)));
    }
    const std::string rate = std::to_string(mix.sample_rate);
    EXPECT_EQ(ranges, (std::vector<std::string>{rate + "-" + rate + " Hz 2 ch F32", rate + "-" + rate + " Hz 2 ch I16"}));
  }
}

struct RoundTrip {
  const char* name;
  Pacing pacing;  // both streams
  std::string sink;  // the render endpoint played to
  SampleFormat play_format;
  std::string monitor;  // the capture endpoint recorded
  SampleFormat record_format;
  double expected_peak;  // 0: nothing may arrive
  bool low_power = false;  // both streams: their threads look at the buffers less often
};

void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.name; }

class ToneRoundTripTest : public WasapiDeviceTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(ToneRoundTripTest, RecordedFromTheMonitorAtTheExpectedLevel) {
  const RoundTrip& c = GetParam();
  const DevicePtr sink = device(false, c.sink, c.pacing);
  const DevicePtr monitor = device(true, c.monitor, c.pacing);
  ASSERT_TRUE(sink && monitor);

  Recorder recorder(*monitor, c.record_format, errors, c.low_power);
  const std::uint32_t rate = recorder.config().sample_rate;
  // Wine's capture starts delivering some time after Start; the tone starts once it does.
  ASSERT_TRUE(eventually([&] { return recorder.frames() > 0; })) << "the monitor delivered nothing";
  const std::size_t from = recorder.frames();
  std::optional<TonePlayer> player;
  player.emplace(*sink, c.play_format, 0.5, errors, c.low_power);
  ASSERT_TRUE(eventually([&] { return recorder.frames() >= from + rate * 3 / 2; }))
      << "recorded " << recorder.frames() - from << " frames in 10 s";
  EXPECT_EQ(player->buffers_of_another_format(), 0);
  player.reset();

  const std::vector<float> left = recorder.channel(0, from);
  const std::vector<float> right = recorder.channel(1, from);
  EXPECT_EQ(recorder.buffers_of_another_format(), 0);
  EXPECT_THAT(errors.errors(), ::testing::IsEmpty());
  if (c.expected_peak == 0) {
    std::printf("[ %s ] %s -> %s: peak left %.5f right %.5f\n", c.name, c.sink.c_str(), c.monitor.c_str(),
                peak_of(left), peak_of(right));
    EXPECT_LT(peak_of(left), 0.001f);
    EXPECT_LT(peak_of(right), 0.001f);
    return;
  }
  const ToneFigures l = measure_tone(left, left, rate);
  const ToneFigures r = measure_tone(left, right, rate);
  std::printf("[ %s ] %s %s -> %s %s at %u Hz: peak left %.4f right %.4f (sine peak %.4f), %.2f Hz, %.2f s measured\n",
              c.name, c.sink.c_str(), std::string(backend::format_name(c.play_format)).c_str(), c.monitor.c_str(),
              std::string(backend::format_name(c.record_format)).c_str(), rate, l.amplitude, r.amplitude,
              c.expected_peak, l.frequency, l.seconds);
  ASSERT_GT(l.seconds, 0.5);
  // ±5 % of the level (about ±0.4 dB): a lost channel, a format mix-up or a skipped buffer
  // half of the time is far outside it.
  EXPECT_NEAR(l.amplitude, c.expected_peak, 0.025);
  EXPECT_NEAR(r.amplitude, c.expected_peak, 0.025);
  EXPECT_NEAR(l.frequency, 1000.0, 5.0);
  EXPECT_NEAR(r.frequency, 1000.0, 5.0);
  if (c.low_power) {
    // Looked at less often, the buffers must still never run dry: few 20 ms windows of the
    // tone may be quiet (a scheduling hiccup under Wine makes one now and then).
    const auto tone = measured_part(left, left, rate);
    std::size_t windows = 0, quiet = 0;
    for (std::size_t at = 0; at + rate / 50 <= tone.size(); at += rate / 50, ++windows) {
      if (testing::rms_of(tone.subspan(at, rate / 50)) * std::numbers::sqrt2 < c.expected_peak / 2) ++quiet;
    }
    EXPECT_LE(quiet * 20, windows) << quiet << " of " << windows << " windows quiet";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, ToneRoundTripTest,
    // Windows' buffer events in some rows, the sleeps used under Wine in the others.
    ::testing::Values(RoundTrip{"speakers_f32_to_i16", Pacing::buffer_events, speakers, SampleFormat::F32, monitor_of(speakers), SampleFormat::I16, 0.5},
                      RoundTrip{"speakers_f32_to_i16_by_sleeps", Pacing::period_sleeps, speakers, SampleFormat::F32, monitor_of(speakers), SampleFormat::I16, 0.5},
                      RoundTrip{"headset_i16_to_f32", Pacing::period_sleeps, headset, SampleFormat::I16, monitor_of(headset), SampleFormat::F32, 0.5},
                      // The default endpoint plays on the server's default sink.
                      RoundTrip{"default_to_speakers", Pacing::buffer_events, wine_default, SampleFormat::F32, monitor_of(speakers), SampleFormat::F32, 0.5},
                      RoundTrip{"headset_not_on_speakers", Pacing::period_sleeps, headset, SampleFormat::F32, monitor_of(speakers), SampleFormat::F32, 0.0},
                      RoundTrip{"speakers_in_low_power_by_sleeps", Pacing::period_sleeps, speakers, SampleFormat::F32, monitor_of(speakers), SampleFormat::F32, 0.5, true}),
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

TEST_F(WasapiDeviceTest, PlayStartsAStreamAndDroppingItStopsItsCallbacks) {
  struct Calls {
    std::atomic<int> count{0};
    std::atomic<bool> inside{false};
    void run() {
      inside = true;
      ++count;
      std::this_thread::sleep_for(2ms);  // widens the window a drop could race with
      inside = false;
    }
  };
  for (const auto& [pacing, is_capture] : {std::pair{Pacing::buffer_events, false}, std::pair{Pacing::buffer_events, true},
                                          std::pair{Pacing::period_sleeps, false}, std::pair{Pacing::period_sleeps, true}}) {
    SCOPED_TRACE(std::string(is_capture ? "capture" : "render") +
                 (pacing == Pacing::buffer_events ? ", buffer events" : ", period sleeps"));
    const DevicePtr render = device(false, speakers, pacing);
    const DevicePtr capture = device(true, monitor_of(speakers), pacing);
    ASSERT_TRUE(render && capture);
    auto calls = std::make_shared<Calls>();
    std::unique_ptr<backend::Stream> stream =
        is_capture ? capture->build_input_stream(capture->default_input_config(),
                                                 [calls](const backend::InputBuffer&) { calls->run(); }, errors.callback())
                   : render->build_output_stream(render->default_output_config(),
                                                 [calls](const backend::OutputBuffer&) { calls->run(); }, errors.callback());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls->count, 0) << "called before play()";
    stream->play();
    ASSERT_TRUE(eventually([&] { return calls->count >= 10; })) << calls->count << " calls";
    stream.reset();
    EXPECT_FALSE(calls->inside) << "a callback was still running when the stream was gone";
    const int at_drop = calls->count;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls->count, at_drop);
  }
  EXPECT_THAT(errors.errors(), ::testing::IsEmpty());
}

// A muted microphone nobody meters is paused: its client stopped, no buffers, and not taken
// for a stalled device however long the pause (the stall limit is 2 s); resumed, it delivers
// again. Playback streams don't pause.
TEST_F(WasapiDeviceTest, APausedCaptureDeliversNothingUntilResumed) {
  for (const Pacing pacing : {Pacing::buffer_events, Pacing::period_sleeps}) {
    SCOPED_TRACE(pacing == Pacing::buffer_events ? "buffer events" : "period sleeps");
    const DevicePtr capture = device(true, monitor_of(speakers), pacing);
    const DevicePtr render = device(false, speakers, pacing);
    ASSERT_TRUE(capture && render);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto stream = capture->build_input_stream(capture->default_input_config(),
                                              [calls](const backend::InputBuffer&) { ++*calls; }, errors.callback());
    stream->play();
    ASSERT_TRUE(eventually([&] { return *calls >= 10; })) << *calls << " calls";

    ASSERT_TRUE(stream->set_paused(true));
    std::this_thread::sleep_for(300ms);  // a buffer already on its way may still come
    const int at_pause = *calls;
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(*calls, at_pause) << "buffers while paused";

    ASSERT_TRUE(stream->set_paused(false));
    const auto resumed_at = std::chrono::steady_clock::now();
    // Resumed because the player unmuted: their first words must not be lost to a slow start.
    EXPECT_TRUE(eventually([&] { return *calls > at_pause; }, 500ms)) << "nothing within 500 ms of resuming";
    std::printf("first buffer %lld ms after resuming\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - resumed_at).count()));
    EXPECT_TRUE(eventually([&] { return *calls >= at_pause + 10; })) << *calls - at_pause << " calls after resuming";

    auto output = render->build_output_stream(render->default_output_config(), [](const backend::OutputBuffer&) {},
                                              errors.callback());
    output->play();
    EXPECT_FALSE(output->set_paused(true)) << "a playback stream paused";
  }
  EXPECT_THAT(errors.errors(), ::testing::IsEmpty());
}

TEST_F(WasapiDeviceTest, EngineCapturesAndPlaysThroughThisLayer) {
  testing::LogCapture log;
  auto settings = base::make_shared_guarded(state::AudioSettings{});
  settings->with([](auto& s) {
    s.mute_input = false;
    s.output_gate_open = true;
  });
  const auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto listener = std::make_shared<state::PlayerPosition>();
  std::optional<CaptureSender> sender = CaptureSender::make_queue();
  const auto queue = sender->queue();
  std::vector<std::int16_t> recorded;
  std::uint32_t recorded_rate = 0;
  const auto collect = [&] {
    while (queue->try_receive([&](const CaptureChunk& chunk) {
      recorded_rate = chunk.sample_rate;
      recorded.insert(recorded.end(), chunk.samples().begin(), chunk.samples().end());
    })) {
    }
  };

  // The default input follows the server's default source, the default sink's monitor.
  std::optional<OpenedStream> capture = open_capture(*host, settings, level, *sender, std::nullopt);
  EXPECT_EQ(capture->device_name, wine_default);
  auto mixer = std::make_shared<Mixer>(listener);
  std::optional<OpenedStream> playback = open_playback(*host, settings, mixer, speakers);
  EXPECT_EQ(playback->device_name, speakers);
  EXPECT_EQ(failure_text([&] { open_playback(*host, settings, mixer, std::string("Nowhere")); }),
            "output device 'Nowhere' not found");

  ASSERT_TRUE(eventually([&] { collect(); return !recorded.empty(); })) << "no capture chunk";
  const std::size_t from = recorded.size();
  // 0.9 s of a half-scale 1 kHz tone from one speaker without a position (full volume,
  // centred), as Opus packets paced like a network's.
  const ToneSpeaker tone;
  std::vector<double> levels;
  auto next_send = std::chrono::steady_clock::now();
  for (std::uint64_t sequence = 0; sequence < 90; ++sequence) {
    tone.deliver(*mixer, 7, sequence, steady_now_us());
    collect();
    if (level->load() > 100) levels.push_back(level->load());
    next_send += 10ms;
    std::this_thread::sleep_until(next_send);
  }
  ASSERT_TRUE(eventually([&] {
    collect();
    if (level->load() > 100) levels.push_back(level->load());
    return mixer->speaker(7)->underruns >= 1 && mixer->speaker(7)->phase == SpeakerPhase::idle;
  }));
  std::this_thread::sleep_for(300ms);
  collect();
  playback.reset();
  capture.reset();

  std::string text = log.text();
  std::erase(text, '\r');  // Windows line ends
  ASSERT_GT(recorded_rate, 0u);
  // The mix rate is the only one the endpoint offers; at 44100 Hz the engine converts.
  EXPECT_NE(text.find("info: [audio] capture format: " + std::to_string(recorded_rate) + " Hz, 2 ch, F32\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("info: [audio] playback format: " + std::to_string(recorded_rate) + " Hz, 2 ch\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("stream error"), std::string::npos) << text;

  std::vector<float> mono;
  for (std::size_t i = from; i < recorded.size(); ++i) mono.push_back(static_cast<float>(recorded[i]) / 32768.0f);
  const ToneFigures figures = measure_tone(mono, mono, recorded_rate);
  std::printf("[ engine ] speaker tone via open_playback, recorded via open_capture at %u Hz: peak %.4f, %.2f Hz, "
              "mic level %.0f/1000 (sine: 354), %.2f s measured\n",
              recorded_rate, figures.amplitude, figures.frequency, median(levels), figures.seconds);
  ASSERT_GT(figures.seconds, 0.4);
  EXPECT_NEAR(figures.amplitude, 0.5, 0.025);
  EXPECT_NEAR(figures.frequency, 1000.0, 5.0);
  EXPECT_NEAR(median(levels), 354, 18);
}

}  // namespace
}  // namespace vorna::audio
