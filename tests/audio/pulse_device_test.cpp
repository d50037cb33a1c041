// The engine on a real PulseAudio server started for each test: device lists and defaults,
// opening by description, the 44100 Hz sink, the playback fallback, device swaps while
// streams run, a microphone tone reaching the level meter and the encoder, and a speaker's
// voice recorded from a sink's monitor at the expected level and channel balance.
#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>

#include "state/bridge_state.h"
#include "log_capture.h"
#include "pulse_server.h"
#include "signal_analysis.h"
#include "audio/backend/pulse/pulse_connection.h"
#include "audio/backend/pulse/pulse_stream.h"
#include "audio/engine/device_operations.h"
#include "audio/send/encoder_task.h"
#include "audio/receive/voice_intake.h"

namespace vorna::audio {
namespace {

using namespace std::chrono_literals;

template <class F>
std::string failure_text(F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

template <class Predicate>
bool eventually(Predicate&& done, std::chrono::milliseconds limit = 5000ms,
                std::chrono::milliseconds poll = 10ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

// Records a sink's monitor (which the engine's device list leaves out) as float frames.
class MonitorRecorder {
 public:
  // layout: the monitor's own channel map, so that no channel is mixed into another.
  MonitorRecorder(const std::string& monitor, std::uint32_t rate, const std::string& layout = "front-left,front-right") {
    connection_ = backend::pulse::Connection::open();
    pa_channel_map map;
    if (!pa_channel_map_parse(&map, layout.c_str())) throw std::runtime_error("bad channel map " + layout);
    channels_ = map.channels;
    stream_ = backend::pulse::PulseStream::record(
        connection_, monitor, backend::StreamConfig{static_cast<std::uint16_t>(channels_), rate, backend::SampleFormat::F32}, map,
        [this](const backend::InputBuffer& buffer) {
          const auto& samples = std::get<std::span<const float>>(buffer);
          std::lock_guard lock(mutex_);
          samples_.insert(samples_.end(), samples.begin(), samples.end());
        },
        [](const std::string&) {});
    stream_->play();
  }
  std::size_t channels() const { return channels_; }
  // The stream goes first: its callback uses the members below.
  ~MonitorRecorder() { stream_.reset(); }
  std::vector<float> channel(std::size_t index) {
    std::lock_guard lock(mutex_);
    std::vector<float> out;
    for (std::size_t i = index; i < samples_.size(); i += channels_) out.push_back(samples_[i]);
    return out;
  }

 private:
  std::size_t channels_;
  std::shared_ptr<backend::pulse::Connection> connection_;
  std::unique_ptr<backend::Stream> stream_;
  std::mutex mutex_;
  std::vector<float> samples_;
};

// The part of a recording where the tone plays, without its first and last 100 ms.
std::span<const float> tone_part(const std::vector<float>& loud_channel, const std::vector<float>& channel,
                                 double rate) {
  const auto loud = [](float v) { return std::abs(v) > 0.05f; };
  const auto first = std::find_if(loud_channel.begin(), loud_channel.end(), loud);
  const auto last = std::find_if(loud_channel.rbegin(), loud_channel.rend(), loud);
  if (first == loud_channel.end()) return {};
  const auto begin = static_cast<std::size_t>(first - loud_channel.begin()) + static_cast<std::size_t>(rate / 10);
  const auto end = loud_channel.size() - static_cast<std::size_t>(last - loud_channel.rbegin()) - static_cast<std::size_t>(rate / 10);
  if (end <= begin) return {};
  return std::span<const float>(channel).subspan(begin, end - begin);
}

// The median over 20 ms windows of one figure of a recorded signal. On a busy machine a stream
// that runs late leaves a gap (the test's own tone source as much as the engine), which spoils
// the few windows it falls in rather than the figure.
template <class Figure>
double median_per_window(std::span<const float> signal, std::uint32_t rate, Figure&& figure) {
  std::vector<double> values;
  const std::size_t window = rate / 50;
  for (std::size_t at = 0; at + window <= signal.size(); at += window) values.push_back(figure(signal.subspan(at, window)));
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

class PulseDeviceTest : public ::testing::Test {
 protected:
  testing::PulseServer server;
  std::shared_ptr<backend::pulse::PulseHost> host = std::make_shared<backend::pulse::PulseHost>();
  base::Shared<state::AudioSettings> settings = base::make_shared_guarded(state::AudioSettings{});
  std::shared_ptr<std::atomic<std::uint32_t>> level = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<state::PlayerPosition> listener = std::make_shared<state::PlayerPosition>();
  testing::LogCapture log;

  PulseDeviceTest() {
    settings->with([](auto& s) {
      s.mute_input = false;
      s.output_gate_open = true;
    });
  }

  std::unique_ptr<backend::Stream> play_tone(const std::string& sink_description) {
    auto tone = testing::play_tone(*host, sink_description);
    if (!tone) ADD_FAILURE() << "no sink " << sink_description;
    return tone;
  }
};

TEST_F(PulseDeviceTest, ListsDevicesByDescriptionWithDefaults) {
  EXPECT_EQ(list_output_devices(*host),
            (std::vector<std::string>{"Bridge Speakers A", "Bridge Speakers B", "Mic Feed", "Headset Feed"}));
  // Monitors of sinks are not microphones.
  EXPECT_EQ(list_input_devices(*host), (std::vector<std::string>{"Test Microphone", "Headset Microphone"}));
  EXPECT_EQ(default_output_device_name(*host), "Bridge Speakers A");
  EXPECT_EQ(default_input_device_name(*host), "Test Microphone");
}

TEST_F(PulseDeviceTest, OpensByDescriptionAndConverts44100) {
  auto mixer = std::make_shared<Mixer>(listener);
  const OpenedStream a = open_playback(*host, settings, mixer, std::nullopt);
  const OpenedStream b = open_playback(*host, settings, mixer, "Bridge Speakers B");
  EXPECT_EQ(a.device_name, "Bridge Speakers A");
  EXPECT_EQ(b.device_name, "Bridge Speakers B");
  const std::string text = log.text();
  EXPECT_NE(text.find("[audio] playback device: Bridge Speakers A\ninfo: [audio] playback format: 48000 Hz, 2 ch\n"),
            std::string::npos)
      << text;
  // No range of the 44.1 kHz sink contains 48000: it opens at its own rate, through the converter.
  EXPECT_NE(text.find("[audio] playback device: Bridge Speakers B\ninfo: [audio] playback format: 44100 Hz, 2 ch\n"),
            std::string::npos);
  EXPECT_EQ(failure_text([&] { open_playback(*host, settings, mixer, "Bridge Speakers C"); }),
            "output device 'Bridge Speakers C' not found");
}

// The real server's devices, except that the default output refuses to build a stream.
class BrokenDefaultOutput final : public backend::Host {
 public:
  explicit BrokenDefaultOutput(std::shared_ptr<backend::Host> real) : real_(std::move(real)) {}
  backend::DevicePtr default_input_device() override { return real_->default_input_device(); }
  backend::DevicePtr default_output_device() override {
    struct Refusing final : backend::Device {
      backend::DevicePtr real;
      std::string name() const override { return real->name(); }
      backend::StreamConfig default_input_config() const override { return real->default_input_config(); }
      std::vector<backend::OutputConfigRange> supported_output_configs() const override {
        return real->supported_output_configs();
      }
      backend::StreamConfig default_output_config() const override { return real->default_output_config(); }
      std::unique_ptr<backend::Stream> build_input_stream(const backend::StreamConfig&, backend::InputCallback,
                                                          backend::ErrorCallback) override {
        throw backend::DeviceError("refused");
      }
      std::unique_ptr<backend::Stream> build_output_stream(const backend::StreamConfig&, backend::OutputCallback,
                                                           backend::ErrorCallback) override {
        throw backend::DeviceError("refused");
      }
    };
    auto refusing = std::make_shared<Refusing>();
    refusing->real = real_->default_output_device();
    return refusing;
  }
  std::vector<backend::DevicePtr> input_devices() override { return real_->input_devices(); }
  std::vector<backend::DevicePtr> output_devices() override { return real_->output_devices(); }

 private:
  std::shared_ptr<backend::Host> real_;
};

TEST_F(PulseDeviceTest, FallsBackToTheListedOutputsWhenTheDefaultFails) {
  BrokenDefaultOutput broken(host);
  const OpenedStream started = start_playback(broken, settings, std::make_shared<Mixer>(listener));
  EXPECT_EQ(started.device_name, "Bridge Speakers A");  // the default's own entry in the list works
  const std::string text = log.text();
  EXPECT_NE(text.find("warning: [audio] default output failed: build output stream: refused — probing alternates\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("info: [audio] playback fallback OK: Bridge Speakers A\n"), std::string::npos);
}

TEST_F(PulseDeviceTest, MicrophoneToneReachesTheMeterAndTheEncoder) {
  std::optional<CaptureSender> sender = CaptureSender::make_queue();
  std::mutex frames_mutex;
  std::vector<EncodedVoice> frames;
  std::optional<EncoderThread> encoder(std::in_place, sender->queue(), [&](const EncodedVoice& frame) {
    std::lock_guard lock(frames_mutex);
    frames.push_back(frame);
    return FrameTaken::sent;
  });

  const auto tone = play_tone("Mic Feed");
  std::optional<OpenedStream> capture = open_capture(*host, settings, level, *sender, std::nullopt);
  EXPECT_EQ(capture->device_name, "Test Microphone");
  const bool got_frames = eventually([&] {
    std::lock_guard lock(frames_mutex);
    return frames.size() >= 150;
  });
  const std::uint32_t metered = level->load();
  capture.reset();
  sender.reset();  // the last producer: the encoder ends
  encoder.reset();
  ASSERT_TRUE(got_frames);

  // A half-scale sine has an RMS of 0.354.
  EXPECT_NEAR(metered, 353, 15);
  auto mixer = std::make_shared<Mixer>(listener);
  VoiceIntake intake;
  RenderScratch scratch;
  std::vector<float> left(480), right(480), decoded;
  std::int64_t now_us = 0;
  for (std::size_t i = 0; i < frames.size(); ++i, now_us += 10000) {
    mumble_wire::AudioPacket packet;
    packet.session = 1;
    packet.sequence = i;
    packet.payload = mumble_wire::Opus{frames[i].bytes, false};
    intake.intake(mixer.get(), packet, std::nullopt, std::nullopt, std::nullopt, {}, now_us);
    mixer->render_at(left, right, scratch, now_us);
    decoded.insert(decoded.end(), left.begin(), left.end());
  }
  const auto steady = tone_part(decoded, decoded, 48000);
  ASSERT_GT(steady.size(), 24000u);
  EXPECT_NEAR(median_per_window(steady, 48000, [](auto w) { return testing::frequency_of(w, 48000); }), 1000.0, 3.0);
  EXPECT_NEAR(median_per_window(steady, 48000, [](auto w) { return testing::amplitude_at(w, 48000, 1000); }), 0.5, 0.05);
}

struct VoiceCase {
  const char* sink;
  const char* monitor;
  std::uint32_t rate;
  const char* layout = "front-left,front-right";  // the sink's channels
  std::size_t left = 0, right = 1;               // where front left and right are in it
  const char* load = nullptr;                     // a sink the test loads first
};

class SpeakerVoiceTest : public PulseDeviceTest, public ::testing::WithParamInterface<VoiceCase> {};

TEST_P(SpeakerVoiceTest, RecordedFromTheMonitorAtTheExpectedLevelAndBalance) {
  const VoiceCase& c = GetParam();
  // The listener faces +y; the speaker is 100 units away, 30 degrees to the right (p = 0.5):
  // gains cos(3/8 pi) = 0.383 left and sin(3/8 pi) = 0.924 right.
  listener->post({.pos = {0, 0, 0, 0}, .cell = "unknown"});
  const SpeakerPosition speaker{50.0f, 86.60254f, 0.0f};

  if (c.load) server.pactl(std::string("load-module ") + c.load);
  MonitorRecorder recorder(c.monitor, c.rate, c.layout);
  auto mixer = std::make_shared<Mixer>(listener);
  const OpenedStream playing = open_playback(*host, settings, mixer, std::string(c.sink));

  // 0.9 s of a half-scale 1 kHz tone, Opus-encoded in 10 ms frames and paced as another
  // bridge sends it.
  OpusEncoderHandle encoder;
  VoiceIntake intake;
  const std::vector<float> tone = testing::sine(1000, 48000, 43200, 0.5);
  std::array<std::int16_t, 480> pcm{};
  std::array<std::uint8_t, 4000> bytes{};
  // The sound server may take a moment to start the streams on a loaded machine.
  ASSERT_TRUE(eventually([&] { return !recorder.channel(0).empty(); }, 10000ms, 20ms)) << "the monitor never ran";
  auto next_send = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < tone.size(); at += 480) {
    for (std::size_t i = 0; i < 480; ++i) pcm[i] = static_cast<std::int16_t>(tone[at + i] * 32767.0f);
    mumble_wire::AudioPacket packet;
    packet.session = 9;
    packet.sequence = at / 480;
    const std::size_t size = encoder.encode(pcm, bytes);
    packet.payload = mumble_wire::Opus{{bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)}, false};
    intake.intake(mixer.get(), packet, speaker, std::nullopt, std::nullopt, {}, steady_now_us());
    next_send += 10ms;
    std::this_thread::sleep_until(next_send);
  }
  // Played out: the speaker ran out after its last packet and was ended.
  ASSERT_TRUE(eventually([&] {
    const auto now = mixer->speaker(9);
    return now->underruns >= 1 && now->phase == SpeakerPhase::idle;
  }, 10000ms, 20ms))
      << "depth " << mixer->speaker(9)->depth_ms << " ms";
  std::this_thread::sleep_for(300ms);

  const std::vector<float> left = recorder.channel(c.left);
  const std::vector<float> right = recorder.channel(c.right);
  const auto right_part = tone_part(right, right, c.rate);
  const auto left_part = tone_part(right, left, c.rate);
  ASSERT_GT(right_part.size(), c.rate / 2) << "recorded " << right.size() << " frames";
  const double frequency = median_per_window(right_part, c.rate, [&](auto w) { return testing::frequency_of(w, c.rate); });
  const double right_level = median_per_window(right_part, c.rate, [](auto w) { return testing::rms_of(w) * std::numbers::sqrt2; });
  const double left_level = median_per_window(left_part, c.rate, [](auto w) { return testing::rms_of(w) * std::numbers::sqrt2; });
  std::printf("[ %s ] 1 kHz speaker 30 degrees right: left %.4f, right %.4f (mixer gains give 0.1913 / 0.4619), "
              "%.2f Hz\n",
              c.sink, left_level, right_level, frequency);
  EXPECT_NEAR(frequency, 1000.0, 5.0);
  EXPECT_NEAR(right_level, 0.5 * 0.92388, 0.05);
  EXPECT_NEAR(left_level, 0.5 * 0.38268, 0.03);
  // Every other channel of a surround sink stays silent.
  for (std::size_t channel = 0; channel < recorder.channels(); ++channel) {
    if (channel == c.left || channel == c.right) continue;
    const std::vector<float> other = recorder.channel(channel);
    const auto other_part = tone_part(right, other, c.rate);
    EXPECT_LT(median_per_window(other_part, c.rate, [](auto w) { return testing::rms_of(w); }), 0.005)
        << "channel " << channel;
  }
}

INSTANTIATE_TEST_SUITE_P(Sinks, SpeakerVoiceTest,
                         ::testing::Values(VoiceCase{"Bridge Speakers A", "bridge_a.monitor", 48000},
                                           VoiceCase{"Bridge Speakers B", "bridge_b.monitor", 44100},
                                           // A layout whose second channel is not front right.
                                           VoiceCase{"Surround Speakers", "surround.monitor", 48000,
                                                     "front-left,front-left-of-center,front-right,rear-left,rear-right,lfe",
                                                     0, 2,
                                                     "module-null-sink sink_name=surround rate=48000 channels=6 "
                                                     "channel_map=front-left,front-left-of-center,front-right,"
                                                     "rear-left,rear-right,lfe "
                                                     "'sink_properties=device.description=\"Surround\\ Speakers\"'"}));

}  // namespace
}  // namespace vorna::audio
