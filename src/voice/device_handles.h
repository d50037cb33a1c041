#pragma once
// What the rest of the bridge sees of a running capture or playback: the name of the device
// in use and a device swap. The audio engine provides the streams behind them; the session
// puts them into the bridge state's `capture` and `playback` slots.

#include <optional>
#include <string>

namespace vorna::voice {

class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
  // The device the capture stream is open on.
  virtual std::string device_name() const = 0;
  // Moves capture to the named device, or to the system default when name is empty.
  // Returns the name of the device now in use; throws std::exception with a text for the user.
  virtual std::string switch_device(const std::optional<std::string>& name) = 0;
};

class PlaybackHandle {
 public:
  virtual ~PlaybackHandle() = default;
  virtual std::string device_name() const = 0;
  virtual std::string switch_device(const std::optional<std::string>& name) = 0;
};

}  // namespace vorna::voice
