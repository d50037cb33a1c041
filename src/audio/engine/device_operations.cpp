/*
 * Turns a device choice into a playing stream: a device is picked, a format settled, the stream
 * built around its callbacks and then started. A DeviceError caught while opening leaves as
 * std::runtime_error naming the step that failed, whereas the listing functions turn one into an
 * empty result. The callbacks of a stream share its StreamWatch with the returned OpenedStream,
 * which is how the engine follows the stream from outside. start_playback repeats the playback
 * path, first for the default output and then by name, until one plays.
 */
#include "audio/engine/device_operations.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "audio/receive/down_resampler.h"
#include "audio/receive/playback.h"
#include "logging/log.h"
#include "logging/log_texts.h"
#include "state/audio_settings.h"

namespace vorna::audio {
namespace {

using backend::DeviceError;
using backend::DevicePtr;
using backend::SampleFormat;
using backend::StreamConfig;

spdlog::logger& log() { return logging::get(logging::Target::voice); }

// A failed read becomes an absent value, so one faulty device ends neither a listing nor a search
// by name.
std::optional<std::string> readable_name(const backend::Device& device) {
  try {
    return device.name();
  } catch (const DeviceError&) {
    return std::nullopt;
  }
}

// Devices that share a name each keep their entry, but opening by that name reaches the first
// match in pick_device.
std::vector<std::string> names_of(const std::vector<DevicePtr>& devices) {
  std::vector<std::string> names;
  for (const auto& device : devices) {
    if (auto name = readable_name(*device)) names.push_back(std::move(*name));
  }
  return names;
}

// The kind-specific texts of device selection.
struct DeviceTexts {
  // The first two texts are fmt patterns with one placeholder each. They are chosen at run time,
  // so the compiler doesn't check them; a pattern that doesn't fit its single argument would throw
  // fmt::format_error in place of the intended message.
  const char* list_error;     // "input_devices: {}"
  const char* not_found;      // "input device '{}' not found"
  const char* no_default;
};
constexpr DeviceTexts input_texts{"input_devices: {}", "input device '{}' not found", "no default input device"};
constexpr DeviceTexts output_texts{"output_devices: {}", "output device '{}' not found", "no default output device"};

// Without a name the host's default is taken, and a null default becomes an error, so callers can
// dereference the result. With a name the match must be exact; there is no quiet change to the
// default device.
DevicePtr pick_device(backend::Host& host, bool input, const std::optional<std::string>& name) {
  const DeviceTexts& texts = input ? input_texts : output_texts;
  if (!name) {
    DevicePtr device = input ? host.default_input_device() : host.default_output_device();
    if (!device) throw std::runtime_error(texts.no_default);
    return device;
  }
  std::vector<DevicePtr> devices;
  try {
    devices = input ? host.input_devices() : host.output_devices();
  } catch (const DeviceError& error) {
    throw std::runtime_error(fmt::format(fmt::runtime(texts.list_error), error.what()));
  }
  for (auto& device : devices) {
    // This compares two optionals. `name` holds a value here, so a device whose name can't be read
    // never matches.
    if (readable_name(*device) == name) return device;
  }
  throw std::runtime_error(fmt::format(fmt::runtime(texts.not_found), *name));
}

// Two channels first, then F32 before I16, then fewer channels; the layer's order otherwise.
std::optional<StreamConfig> preferred_output_config(const std::vector<backend::OutputConfigRange>& ranges) {
  std::vector<backend::OutputConfigRange> usable;
  // The config asks for exactly 48000, so the range has to contain it: 44100 to 96000 stays, 8000
  // to 44100 is dropped.
  std::copy_if(ranges.begin(), ranges.end(), std::back_inserter(usable), [](const auto& range) {
    return (range.format == SampleFormat::F32 || range.format == SampleFormat::I16) && range.min_rate <= 48000 &&
           48000 <= range.max_rate;
  });
  std::stable_sort(usable.begin(), usable.end(), [](const auto& a, const auto& b) {
    const auto key = [](const backend::OutputConfigRange& range) {
      // Tuples compare from the left and false sorts before true, hence the negated tests. Stereo
      // I16 is (false, true, 2) and goes ahead of mono F32, (true, false, 1); between F32 ranges
      // of one and six channels, the one comes first.
      return std::tuple(range.channels != 2, range.format != SampleFormat::F32, range.channels);
    };
    return key(a) < key(b);
  });
  if (usable.empty()) return std::nullopt;
  return StreamConfig{usable.front().channels, 48000, usable.front().format};
}

// Falls back to the device's default config when no listed range fits. That default may have
// another rate, or a format that open_playback then refuses.
StreamConfig choose_output_config(const backend::Device& device, const std::string& device_name) {
  const std::string failure = fmt::format("no output config for '{}'", device_name);
  try {
    // The inner blocks turn a DeviceError into a runtime_error naming the call, and the outer
    // block nests that under the text with the device's name. A listing that throws ends the
    // choice; the default config is asked for only when the listing worked but offered nothing
    // usable.
    try {
      if (auto config = preferred_output_config(device.supported_output_configs())) return *config;
    } catch (const DeviceError& error) {
      throw std::runtime_error(fmt::format("supported_output_configs: {}", error.what()));
    }
    try {
      return device.default_output_config();
    } catch (const DeviceError& error) {
      throw std::runtime_error(fmt::format("default_output_config: {}", error.what()));
    }
  } catch (const std::runtime_error&) {
    std::throw_with_nested(std::runtime_error(failure));
  }
}

// Starts a built stream; a refusal to play is nested under `step`.
OpenedStream started(std::unique_ptr<backend::Stream> stream, std::string device_name,
                     std::shared_ptr<StreamWatch> watch, const char* step) {
  try {
    // If this throws, the stream is still owned by this function and is destroyed as the exception
    // leaves.
    stream->play();
  } catch (const DeviceError&) {
    std::throw_with_nested(std::runtime_error(step));
  }
  return OpenedStream{std::move(stream), std::move(device_name), std::move(watch)};
}

}  // namespace

std::vector<std::string> list_input_devices(backend::Host& host) {
  try {
    return names_of(host.input_devices());
  } catch (const DeviceError&) {
    return {};
  }
}

std::vector<std::string> list_output_devices(backend::Host& host) {
  try {
    return names_of(host.output_devices());
  } catch (const DeviceError&) {
    return {};
  }
}

std::optional<std::string> default_input_device_name(backend::Host& host) {
  const DevicePtr device = host.default_input_device();
  return device ? readable_name(*device) : std::nullopt;
}

std::optional<std::string> default_output_device_name(backend::Host& host) {
  const DevicePtr device = host.default_output_device();
  return device ? readable_name(*device) : std::nullopt;
}

// Capture takes the device's default config whatever its rate and channel count, and hands both to
// the callback. Playback instead asks for 48000 first.
OpenedStream open_capture(backend::Host& host, const base::Shared<state::AudioSettings>& settings,
                          const std::shared_ptr<std::atomic<std::uint32_t>>& mic_level, const CaptureSender& sender,
                          const std::optional<std::string>& name, const std::function<void()>& wake) {
  auto watch = std::make_shared<StreamWatch>(wake);
  const DevicePtr device = pick_device(host, true, name);
  // An unreadable name doesn't stop the open; the text "<unknown>" then goes to the log and into
  // OpenedStream.
  std::string device_name = readable_name(*device).value_or("<unknown>");
  log().info(logging::texts::capture_device, device_name);

  StreamConfig config;
  try {
    config = device->default_input_config();
  } catch (const DeviceError&) {
    std::throw_with_nested(std::runtime_error("default_input_config"));
  }
  log().info(logging::texts::capture_format, config.sample_rate, config.channels, backend::format_name(config.format));
  // Refused before a callback or stream exists. Capture also takes U16, which playback doesn't.
  if (config.format != SampleFormat::I16 && config.format != SampleFormat::U16 && config.format != SampleFormat::F32) {
    throw std::runtime_error(fmt::format("unsupported sample format: {}", backend::format_name(config.format)));
  }

  CaptureCallback callback(CaptureEnvironment{settings, mic_level, sender, config.channels, config.sample_rate});
  std::unique_ptr<backend::Stream> stream;
  try {
    // Both lambdas hold the watch by shared_ptr, so it stays alive for the callbacks even if the
    // OpenedStream's reference goes first. The capture callback moves into the data lambda, and
    // `mutable` keeps it non-const there.
    stream = device->build_input_stream(
        config,
        [callback = std::move(callback), watch](const backend::InputBuffer& buffer) mutable {
          watch->count_callback();
          callback(buffer);
        },
        [watch](const std::string& error) { watch->fail(error); });
  } catch (const DeviceError& error) {
    throw std::runtime_error(fmt::format("build input stream: {}", error.what()));
  }
  return started(std::move(stream), std::move(device_name), std::move(watch), "input stream play");
}

OpenedStream open_playback(backend::Host& host, const base::Shared<state::AudioSettings>& settings,
                           const std::shared_ptr<Mixer>& mixer, const std::optional<std::string>& name,
                           const std::function<void()>& wake) {
  // Each open gets a new watch with its own copy of `wake`, so a failure recorded by one attempt
  // of start_playback can't mark the next.
  auto watch = std::make_shared<StreamWatch>(wake);
  const DevicePtr device = pick_device(host, false, name);
  std::string device_name = readable_name(*device).value_or("<unknown>");
  log().info(logging::texts::playback_device, device_name);

  const StreamConfig config = choose_output_config(*device, device_name);
  log().info(logging::texts::playback_format, config.sample_rate, config.channels);

  // The resampler is given the rate the device will run at: 48000 for a preferred config, the
  // device's own for the default one.
  auto resampler = std::make_unique<DownResampler>(config.sample_rate, mixer);  // throws "DownResampler: ..."
  // Only a config from default_output_config can fail this test, since the preferred ranges were
  // already limited to these two formats.
  if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16) {
    throw std::runtime_error(fmt::format("unsupported playback format: {}", backend::format_name(config.format)));
  }
  // std::function wants a copyable target; the callback itself owns move-only state.
  auto callback = std::make_shared<PlaybackCallback>(std::move(resampler), settings, config.channels);
  std::unique_ptr<backend::Stream> stream;
  try {
    // The data lambda holds only shared pointers, so copies of it drive the same playback callback
    // and resampler state.
    stream = device->build_output_stream(
        config,
        [callback, watch](const backend::OutputBuffer& buffer) {
          watch->count_callback();
          (*callback)(buffer);
        },
        [watch](const std::string& error) { watch->fail(error); });
  } catch (const DeviceError& error) {
    throw std::runtime_error(fmt::format("build output stream: {}", error.what()));
  }
  return started(std::move(stream), std::move(device_name), std::move(watch), "playback stream play");
}

OpenedStream start_playback(backend::Host& host, const base::Shared<state::AudioSettings>& settings,
                            const std::shared_ptr<Mixer>& mixer, const std::function<void()>& wake) {
  // An attempt counts as successful only once the stream has been built and started, so a device
  // that refuses to play is passed over like one without a usable config.
  try {
    return open_playback(host, settings, mixer, std::nullopt, wake);
  } catch (const std::exception& error) {
    log().warn(logging::texts::default_output_failed, error.what());
  }
  // If listing fails the list is empty, the loop is skipped and the final error reports 0
  // alternates. The default device isn't filtered out, so it may be tried again by name.
  const std::vector<std::string> alternates = list_output_devices(host);
  for (const std::string& name : alternates) {
    try {
      OpenedStream opened = open_playback(host, settings, mixer, name, wake);
      log().info(logging::texts::playback_fallback_ok, name);
      return opened;
    } catch (const std::exception& error) {
      log().warn(logging::texts::playback_alternate_failed, name, error.what());
    }
  }
  throw std::runtime_error(
      fmt::format("no output device succeeded (tried {} alternates after default)", alternates.size()));
}

}  // namespace vorna::audio
