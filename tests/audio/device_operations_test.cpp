// Device operations over the scripted device layer: choosing devices and formats, every
// error text, the playback fallback and its log lines, and what a stream tells its watch.
#include <gtest/gtest.h>

#include "base/error_chain.h"
#include "state/bridge_state.h"
#include "fake_device_layer.h"
#include "log_capture.h"
#include "audio/engine/device_operations.h"

namespace vorna::audio {
namespace {

using testing::FakeDeviceSpec;
using testing::FakeHost;
using testing::LogCapture;
using testing::OutputConfigRange;
using testing::SampleFormat;
using testing::StreamConfig;

// The error as the engine shows it: "outer", or "outer / cause" for one with a nested cause.
template <class F>
std::string failure_of(F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return base::one_line_error_chain(error);
  }
  // A call that should have failed but did not then shows up as a readable mismatch in the
  // comparison.
  return "(no error)";
}

// One scripted host stands in for the system's devices. Tests add devices to it, open streams
// through the helpers below, then check the host's live streams and the captured log.
class DevicesTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  base::Shared<state::AudioSettings> settings = base::make_shared_guarded(state::AudioSettings{});
  std::shared_ptr<std::atomic<std::uint32_t>> level = std::make_shared<std::atomic<std::uint32_t>>(0);
  CaptureSender sender = CaptureSender::make_queue();
  std::shared_ptr<state::PlayerPosition> listener = std::make_shared<state::PlayerPosition>();
  std::shared_ptr<Mixer> mixer = std::make_shared<Mixer>(listener);
  LogCapture log;

  // Without a name the default device is opened; with one, the device is looked up among those
  // listed.
  OpenedStream capture(std::optional<std::string> name = std::nullopt) {
    return open_capture(*host, settings, level, sender, name);
  }
  OpenedStream playback(std::optional<std::string> name = std::nullopt) {
    return open_playback(*host, settings, mixer, name);
  }
};

TEST_F(DevicesTest, ListsSkipUnreadableNamesAndFailedListingsAreEmpty) {
  // The second argument makes the device the default one. The input default has a readable name
  // and the output default has none, so the two name queries below give a name and nullopt.
  host->add_input({.name = "Mic A"}, true);
  host->add_input({.name = std::nullopt});
  host->add_input({.name = "Mic B"});
  host->add_output({.name = std::nullopt}, true);
  EXPECT_EQ(list_input_devices(*host), (std::vector<std::string>{"Mic A", "Mic B"}));
  EXPECT_EQ(default_input_device_name(*host), "Mic A");
  EXPECT_EQ(default_output_device_name(*host), std::nullopt);
  // The listing functions turn a failed enumeration into an empty list, while opening a device by
  // name passes the error on, as OpeningErrors checks.
  host->enumeration_fails = true;
  EXPECT_TRUE(list_input_devices(*host).empty());
  EXPECT_TRUE(list_output_devices(*host).empty());
}

TEST_F(DevicesTest, PlaybackFormatChoice) {
  struct Case {
    const char* what;
    std::vector<OutputConfigRange> ranges;
    StreamConfig default_config;
    StreamConfig chosen;
  };
  // A range counts only if it contains 48000 Hz and its format is F32 or I16; if none does, the
  // device's default configuration is used. Among those that count, channels are compared before
  // the format, so stereo I16 wins over 8-channel F32, and F32 wins over I16 only at equal
  // channels.
  const Case cases[] = {
      {"only 44100 F32 stereo: the default configuration",
       {{44100, 44100, 2, SampleFormat::F32}}, {2, 44100, SampleFormat::F32}, {2, 44100, SampleFormat::F32}},
      {"stereo I16 beats 8-channel F32",
       {{8000, 96000, 8, SampleFormat::F32}, {48000, 48000, 2, SampleFormat::I16}}, {8, 48000, SampleFormat::F32},
       {2, 48000, SampleFormat::I16}},
      {"stereo F32 beats stereo I16",
       {{48000, 48000, 2, SampleFormat::I16}, {44100, 48000, 2, SampleFormat::F32}}, {2, 48000, SampleFormat::I16},
       {2, 48000, SampleFormat::F32}},
      {"fewer channels first", {{48000, 48000, 6, SampleFormat::F32}, {48000, 48000, 1, SampleFormat::F32}},
       {6, 48000, SampleFormat::F32}, {1, 48000, SampleFormat::F32}},
      {"unusable formats are ignored", {{48000, 48000, 2, SampleFormat::I32}, {48000, 48000, 2, SampleFormat::U16}},
       {2, 44100, SampleFormat::I16}, {2, 44100, SampleFormat::I16}},
  };
  for (const Case& c : cases) {
    // Devices pile up on the one host from case to case, so each is named after its case and
    // opened by that name.
    auto device = host->add_output({.name = c.what, .output_ranges = c.ranges, .output_config = c.default_config});
    const OpenedStream opened = playback(std::string(c.what));
    EXPECT_EQ(opened.device_name, c.what);
    // live() is dereferenced next, so a device without a stream has to end the test here.
    ASSERT_TRUE(device->live());
    EXPECT_EQ(device->live()->config, c.chosen) << c.what;
    EXPECT_TRUE(device->live()->playing);
  }
  // Both lines are searched as one string, which also checks that the device is logged directly
  // before its format.
  EXPECT_NE(log.text().find("info: [audio] playback device: only 44100 F32 stereo: the default configuration\n"
                            "info: [audio] playback format: 44100 Hz, 2 ch\n"),
            std::string::npos)
      << log.text();
}

TEST_F(DevicesTest, OpeningErrors) {
  host->add_input({.name = "Twin"});
  // The second twin differs in its format, so the logged format at the end of the test tells which
  // of the two was opened.
  host->add_input({.name = "Twin", .input_config = {2, 44100, SampleFormat::F32}});
  host->add_input({.name = "Odd", .input_config = {1, 48000, SampleFormat::I32}});
  host->add_input({.name = "Gone", .input_config_fails = true});
  host->add_input({.name = "Busy", .play_fails = true});
  host->add_output({.name = "No ranges", .output_ranges_fail = true});
  host->add_output({.name = "No config", .output_ranges = {}, .output_config_fails = true});
  // With no ranges to choose from, the default configuration is taken, and its format is still
  // checked: I32 is refused.
  host->add_output({.name = "Wide", .output_ranges = {}, .output_config = {2, 48000, SampleFormat::I32}});
  // F32 passes the format check, so the zero rate is only refused when the resampler is set up,
  // and the error carries the resampler's text.
  host->add_output({.name = "Zero", .output_ranges = {}, .output_config = {2, 0, SampleFormat::F32}});
  host->add_output({.name = "Stuck", .play_fails = true});

  struct Case {
    std::function<void()> open;
    std::string error;
  };
  // None of the devices above is marked as default, so opening without a name fails in both
  // directions. Text after " / " comes from the nested cause; errors found by the operations
  // themselves, such as a missing device, have none.
  const Case cases[] = {
      {[&] { capture(); }, "no default input device"},
      {[&] { playback(); }, "no default output device"},
      {[&] { capture("Missing"); }, "input device 'Missing' not found"},
      {[&] { playback("Missing"); }, "output device 'Missing' not found"},
      {[&] { capture("Odd"); }, "unsupported sample format: I32"},
      {[&] { capture("Gone"); }, "default_input_config / device unplugged"},
      {[&] { capture("Busy"); }, "input stream play / device busy"},
      {[&] { playback("No ranges"); }, "no output config for 'No ranges' / supported_output_configs: ranges unavailable"},
      {[&] { playback("No config"); }, "no output config for 'No config' / default_output_config: config unavailable"},
      {[&] { playback("Wide"); }, "unsupported playback format: I32"},
      {[&] { playback("Zero"); }, "DownResampler: device rate is 0 Hz"},
      {[&] { playback("Stuck"); }, "playback stream play / device busy"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_of(c.open), c.error);

  // The twins exist, yet opening them by name fails, because the lookup has to enumerate first.
  // The error names the enumeration and not a missing device.
  host->enumeration_fails = true;
  EXPECT_EQ(failure_of([&] { capture("Twin"); }), "input_devices: enumeration failed");
  EXPECT_EQ(failure_of([&] { playback("Twin"); }), "output_devices: enumeration failed");
  // Listing must work again for the lookup of the twins below.
  host->enumeration_fails = false;

  // Of two devices with one name, the first enumerated wins.
  const OpenedStream twin = capture("Twin");
  EXPECT_TRUE(host->inputs[0]->live());
  EXPECT_FALSE(host->inputs[1]->live());
  EXPECT_NE(log.text().find("info: [audio] capture device: Twin\ninfo: [audio] capture format: 48000 Hz, 1 ch, I16\n"),
            std::string::npos);
}

TEST_F(DevicesTest, UnreadableDefaultIsOpenedAsUnknown) {
  // A default device is opened without being looked up by name, so an unreadable name does not
  // stop it; the placeholder only fills the result and the log.
  host->add_input({.name = std::nullopt}, true);
  EXPECT_EQ(capture().device_name, "<unknown>");
  EXPECT_NE(log.text().find("[audio] capture device: <unknown>"), std::string::npos);
}

TEST_F(DevicesTest, FallbackWhenTheOnlyOutputFails) {
  // The only output is also the default, so it is tried twice: first as the default, then as the
  // one alternate in the list. That is why the error counts 1 and the log has two failures.
  host->add_output({.name = "Only", .play_fails = true}, true);
  EXPECT_EQ(failure_of([&] { start_playback(*host, settings, mixer); }),
            "no output device succeeded (tried 1 alternates after default)");
  // The log lines give only the outer message, "playback stream play", without the nested "device
  // busy".
  const std::string text = log.text();
  EXPECT_NE(text.find("warning: [audio] default output failed: playback stream play — probing alternates\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("warning: [audio] playback alt 'Only' failed: playback stream play\n"), std::string::npos);
}

TEST_F(DevicesTest, FallbackFindsTheFirstWorkingOutput) {
  // The two broken outputs fail at different stages, one when its stream is built and one when its
  // ranges are read. Neither ends the search, which goes on in the order of the list to the third
  // device.
  host->add_output({.name = "Broken", .build_fails = true}, true);
  host->add_output({.name = "Also broken", .output_ranges_fail = true});
  host->add_output({.name = "Works"});
  const OpenedStream started = start_playback(*host, settings, mixer);
  EXPECT_EQ(started.device_name, "Works");
  EXPECT_TRUE(host->outputs[2]->live()->playing);
  EXPECT_NE(log.text().find("info: [audio] playback fallback OK: Works\n"), std::string::npos) << log.text();

  // The default is still found and still fails, but the list of alternates is now empty. The
  // failed enumeration does not surface as an error of its own; it shows as 0 alternates tried.
  host->enumeration_fails = true;
  EXPECT_EQ(failure_of([&] { start_playback(*host, settings, mixer); }),
            "no output device succeeded (tried 0 alternates after default)");
}

TEST_F(DevicesTest, StreamsReportTheirBuffersAndTheirFailureToTheirWatch) {
  auto mic = host->add_input({.name = "Mic"}, true);
  auto speakers = host->add_output({.name = "Speakers"}, true);
  // Both streams count into the same variable, so the 2 expected below means one wake-up for each
  // stream, although three errors are reported.
  int woken = 0;
  const OpenedStream in = open_capture(*host, settings, level, sender, std::nullopt, [&] { ++woken; });
  const OpenedStream out = open_playback(*host, settings, mixer, std::nullopt, [&] { ++woken; });

  const std::vector<std::int16_t> samples(480, 1000);
  // The test plays the device's thread by calling the stream's callbacks directly: two input
  // buffers and one output buffer, which each watch has to count for its own stream only.
  mic->live()->input(backend::InputBuffer(std::span<const std::int16_t>(samples)));
  mic->live()->input(backend::InputBuffer(std::span<const std::int16_t>(samples)));
  std::vector<float> buffer(960);
  speakers->live()->output(backend::OutputBuffer(std::span<float>(buffer)));
  EXPECT_EQ(in.watch->callbacks(), 2u);
  EXPECT_EQ(out.watch->callbacks(), 1u);

  // The first reason is kept; the engine is woken once per stream. Nothing is logged here:
  // the engine's thread does that.
  mic->live()->error("device removed");
  mic->live()->error("and again");
  speakers->live()->error("server gone");
  // Failure is kept per stream, so each watch must hold the reason of its own device.
  EXPECT_TRUE(in.watch->failed() && out.watch->failed());
  EXPECT_EQ(in.watch->reason(), "device removed");
  EXPECT_EQ(out.watch->reason(), "server gone");
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(log.text().find("stream error"), std::string::npos);
}

}  // namespace
}  // namespace vorna::audio
