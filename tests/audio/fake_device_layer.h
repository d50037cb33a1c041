/*
 * Drives audio code through the backend's host, device and stream interfaces without any hardware.
 * A test registers specs with the host, the code under test picks devices from it and builds
 * streams, and each successful build leaves a record shared by the stream and its device. Through
 * that record the test calls the callbacks and sees whether the stream was started or destroyed.
 * Failures are thrown as DeviceError, according to flags the test may change between calls. Apart
 * from the atomic build counter nothing is synchronised, so a test must not touch the rest while
 * another thread is using it.
 */
#pragma once
// A scripted device layer for unit tests: devices with chosen names and formats that can
// be told to fail at any step, and streams whose callbacks the test calls by hand.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/backend/device_layer.h"

namespace vorna::audio::testing {

using backend::DeviceError;
using backend::OutputConfigRange;
using backend::SampleFormat;
using backend::StreamConfig;

struct FakeDeviceSpec {
  std::optional<std::string> name;  // nothing = the name can't be read
  StreamConfig input_config{1, 48000, SampleFormat::I16};
  bool input_config_fails = false;
  std::vector<OutputConfigRange> output_ranges{{48000, 48000, 2, SampleFormat::F32}};
  bool output_ranges_fail = false;
  StreamConfig output_config{2, 48000, SampleFormat::F32};
  bool output_config_fails = false;
  bool build_fails = false;
  // Copied into each stream when it is built, so a later change affects only streams built
  // afterwards.
  bool play_fails = false;
};

// What a test sees of one built stream.
struct FakeStreamState {
  StreamConfig config;
  // A build fills either input or output and leaves the other empty; both are empty again once the
  // stream is destroyed.
  backend::InputCallback input;
  backend::OutputCallback output;
  backend::ErrorCallback error;
  bool playing = false;
  bool dropped = false;
};

class FakeStream final : public backend::Stream {
 public:
  FakeStream(std::shared_ptr<FakeStreamState> state, bool play_fails) : state_(std::move(state)), play_fails_(play_fails) {}
  // Like a real layer, dropping the stream releases its callbacks (and what they hold).
  ~FakeStream() override {
    // The device's list also holds this record, so it outlives the stream and a test can still
    // read the flag.
    state_->dropped = true;
    state_->playing = false;
    state_->input = nullptr;
    state_->output = nullptr;
    state_->error = nullptr;
  }
  void play() override {
    // Throws before playing is set. The stream still counts as open, and live() returns it until
    // its owner destroys it.
    if (play_fails_) throw DeviceError("device busy");
    state_->playing = true;
  }

 private:
  std::shared_ptr<FakeStreamState> state_;
  bool play_fails_;
};

class FakeDevice final : public backend::Device {
 public:
  // Inside the parentheses spec is the parameter, which hides the member being initialised.
  explicit FakeDevice(FakeDeviceSpec spec) : spec(std::move(spec)) {}

  std::string name() const override {
    if (!spec.name) throw DeviceError("name unavailable");
    return *spec.name;
  }
  StreamConfig default_input_config() const override {
    if (spec.input_config_fails) throw DeviceError("device unplugged");
    return spec.input_config;
  }
  std::vector<OutputConfigRange> supported_output_configs() const override {
    if (spec.output_ranges_fail) throw DeviceError("ranges unavailable");
    return spec.output_ranges;
  }
  StreamConfig default_output_config() const override {
    if (spec.output_config_fails) throw DeviceError("config unavailable");
    return spec.output_config;
  }
  std::unique_ptr<backend::Stream> build_input_stream(const StreamConfig& config, backend::InputCallback data,
                                                      backend::ErrorCallback error) override {
    return build(config, std::move(data), {}, std::move(error));
  }
  std::unique_ptr<backend::Stream> build_output_stream(const StreamConfig& config, backend::OutputCallback data,
                                                       backend::ErrorCallback error) override {
    return build(config, {}, std::move(data), std::move(error));
  }

  // The streams built on this device, oldest first.
  std::vector<std::shared_ptr<FakeStreamState>> streams;
  // The newest stream that is still open.
  std::shared_ptr<FakeStreamState> live() const {
    // Searches from the newest back: with an open first stream and a dropped second one, the first
    // is returned. Open does not mean that play() was called.
    for (auto it = streams.rbegin(); it != streams.rend(); ++it) {
      if (!(*it)->dropped) return *it;
    }
    return nullptr;
  }
  FakeDeviceSpec spec;
  // Read while an engine's thread builds streams.
  std::atomic<int> builds_tried{0};

 private:
  std::unique_ptr<backend::Stream> build(const StreamConfig& config, backend::InputCallback input,
                                         backend::OutputCallback output, backend::ErrorCallback error) {
    // Counted before the failure check: three tries with build_fails set give 3 here and add
    // nothing to streams.
    ++builds_tried;
    if (spec.build_fails) throw DeviceError("cannot build stream");
    auto state = std::make_shared<FakeStreamState>();
    state->config = config;
    state->input = std::move(input);
    state->output = std::move(output);
    state->error = std::move(error);
    streams.push_back(state);
    return std::make_unique<FakeStream>(state, spec.play_fails);
  }
};

class FakeHost final : public backend::Host {
 public:
  std::shared_ptr<FakeDevice> add_input(FakeDeviceSpec spec, bool is_default = false) {
    inputs.push_back(std::make_shared<FakeDevice>(std::move(spec)));
    // A later default replaces this one, while the earlier device stays in the list.
    if (is_default) default_input = inputs.back();
    return inputs.back();
  }
  std::shared_ptr<FakeDevice> add_output(FakeDeviceSpec spec, bool is_default = false) {
    outputs.push_back(std::make_shared<FakeDevice>(std::move(spec)));
    if (is_default) default_output = outputs.back();
    return outputs.back();
  }

  // Null until a device is added as default, even if others are listed; enumeration_fails has no
  // effect here.
  backend::DevicePtr default_input_device() override { return default_input; }
  backend::DevicePtr default_output_device() override { return default_output; }
  std::vector<backend::DevicePtr> input_devices() override {
    if (enumeration_fails) throw DeviceError("enumeration failed");
    // The iterator range converts each pointer to the interface type, so callers get the same
    // devices the test holds.
    return {inputs.begin(), inputs.end()};
  }
  std::vector<backend::DevicePtr> output_devices() override {
    if (enumeration_fails) throw DeviceError("enumeration failed");
    return {outputs.begin(), outputs.end()};
  }

  std::vector<std::shared_ptr<FakeDevice>> inputs, outputs;
  std::shared_ptr<FakeDevice> default_input, default_output;
  bool enumeration_fails = false;
};

}  // namespace vorna::audio::testing
