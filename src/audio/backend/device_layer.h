#pragma once
// The audio device layer as the engine sees it: hosts that enumerate devices and report
// defaults, devices that report their name and formats and build streams, and streams that
// play until they are dropped. Each platform implements it once (pulse/ on Linux; a WASAPI
// one beside it on Windows); the engine only ever talks to these interfaces.
//
// Stream callbacks run on a thread of the layer's own. Dropping a stream stops it: once its
// destructor has returned, neither of its callbacks runs again. A stream that can no longer
// play (its device removed, the sound system gone) calls its error callback once; the
// layer never moves a stream to another device by itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorna::audio::backend {

// A failure reported by the device layer; what() is the layer's own text.
class DeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Refusals every layer words alike: a device asked for the other direction, and a stream
// configuration the sound system can't be given.
inline constexpr const char* not_an_input_device = "not an input device";
inline constexpr const char* not_an_output_device = "not an output device";
inline constexpr const char* invalid_stream_configuration = "invalid stream configuration";

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
// "I8", "I16", ..., "F64": how formats are printed in logs and errors.
std::string_view format_name(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

struct OutputConfigRange {
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// One delivered buffer of interleaved samples, in the format the stream was built with.
using InputBuffer = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;
// One buffer of interleaved samples to fill completely.
using OutputBuffer = std::variant<std::span<std::int16_t>, std::span<float>>;

using InputCallback = std::function<void(const InputBuffer&)>;
using OutputCallback = std::function<void(const OutputBuffer&)>;
using ErrorCallback = std::function<void(const std::string&)>;

class Stream {
 public:
  virtual ~Stream() = default;
  // Starts a built stream. Throws DeviceError.
  virtual void play() = 0;
  // While set, what the stream delivers only feeds the level meter (the microphone is
  // muted): the layer may deliver it in larger pieces and wake less often. Never throws;
  // layers that cannot do it ignore it.
  virtual void set_low_power(bool low_power) { (void)low_power; }
  // While set, an input stream delivers nothing at all and the sound server does no work for
  // it (the microphone is muted and nobody reads the meter); cleared, it delivers again
  // within a buffer or two. Asks without waiting for the answer; never throws. True when the
  // layer can do it; layers that cannot go on delivering.
  virtual bool set_paused(bool paused) {
    (void)paused;
    return false;
  }
};

class Device {
 public:
  virtual ~Device() = default;
  // Throws DeviceError when the name can't be read.
  virtual std::string name() const = 0;
  // Throw DeviceError when the device can't say.
  virtual StreamConfig default_input_config() const = 0;
  virtual std::vector<OutputConfigRange> supported_output_configs() const = 0;
  virtual StreamConfig default_output_config() const = 0;
  // The buffer size is left to the layer. The callbacks may be called as soon as the
  // stream is playing. Throw DeviceError; formats the stream cannot deliver are refused.
  virtual std::unique_ptr<Stream> build_input_stream(const StreamConfig& config, InputCallback data,
                                                     ErrorCallback error) = 0;
  virtual std::unique_ptr<Stream> build_output_stream(const StreamConfig& config, OutputCallback data,
                                                      ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  // Empty when there is no default device.
  virtual DevicePtr default_input_device() = 0;
  virtual DevicePtr default_output_device() = 0;
  // In the layer's enumeration order. Throw DeviceError.
  virtual std::vector<DevicePtr> input_devices() = 0;
  virtual std::vector<DevicePtr> output_devices() = 0;

  // Asks the layer to call on_change, from a thread of its own, whenever the devices or the
  // defaults may have changed: a device added or removed, another default chosen, the sound
  // system gone or back. It must return at once and must not call back into the layer; the
  // engine looks at its streams again on its own thread. Returns false when the layer cannot
  // tell, and the engine then looks every few seconds. Called once, before any stream exists.
  virtual bool watch_changes(std::function<void()> on_change) {
    (void)on_change;
    return false;
  }
};

// The device layer of the platform this program was built for; one per process, created on
// first use. It never fails to exist: without a reachable audio system its operations fail.
std::shared_ptr<Host> platform_host();

}  // namespace vorna::audio::backend
