#pragma once
// What the bridge keeps of a running capture or playback, in the state's `capture` and
// `playback` slots: the open stream with its device's name, and what a device swap needs
// to open the replacement. Dropping a handle stops its stream; dropping the last holder of
// a capture queue's producer also ends the encoder task.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/backend/device_layer.h"
#include "audio/capture.h"
#include "audio/devices.h"
#include "audio/mixer.h"
#include "base/guarded.h"

namespace vorna::state {
struct AudioSettings;
}

namespace vorna::audio {

class CaptureHandle {
 public:
  CaptureHandle(std::shared_ptr<backend::Host> host, CaptureSender sender,
                base::Shared<state::AudioSettings> settings,
                std::shared_ptr<std::atomic<std::uint32_t>> mic_level, OpenedStream opened);

  // The device the capture stream is open on.
  std::string device_name() const;
  // Moves capture to the named device, or to the system default when name is empty.
  // Returns the name of the device now in use; throws std::exception with a text for the user.
  std::string switch_device(const std::optional<std::string>& name) { return switch_input(*this, name); }

  backend::Host& host() const { return *host_; }
  const CaptureSender& sender() const { return sender_; }
  const base::Shared<state::AudioSettings>& settings() const { return settings_; }
  const std::shared_ptr<std::atomic<std::uint32_t>>& mic_level() const { return mic_level_; }
  // Puts the new stream in place; the old one stops once this returns.
  void replace_stream(OpenedStream opened);

 private:
  std::shared_ptr<backend::Host> host_;
  CaptureSender sender_;
  base::Shared<state::AudioSettings> settings_;
  std::shared_ptr<std::atomic<std::uint32_t>> mic_level_;
  mutable std::mutex holder_mutex_;
  OpenedStream opened_;  // declared last: stops before the producer above goes
};

class PlaybackHandle {
 public:
  PlaybackHandle(std::shared_ptr<backend::Host> host, base::Shared<state::AudioSettings> settings,
                 std::shared_ptr<Mixer> mixer, OpenedStream opened);

  std::string device_name() const;
  std::string switch_device(const std::optional<std::string>& name) { return switch_output(*this, name); }

  backend::Host& host() const { return *host_; }
  const base::Shared<state::AudioSettings>& settings() const { return settings_; }
  const std::shared_ptr<Mixer>& mixer() const { return mixer_; }
  void replace_stream(OpenedStream opened);

 private:
  std::shared_ptr<backend::Host> host_;
  base::Shared<state::AudioSettings> settings_;
  std::shared_ptr<Mixer> mixer_;
  mutable std::mutex name_mutex_;
  std::string device_name_;
  std::mutex holder_mutex_;
  std::unique_ptr<backend::Stream> stream_;
};

}  // namespace vorna::audio
