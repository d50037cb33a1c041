#pragma once
// The device layer over PulseAudio (and PipeWire's pulse server). It behaves like WASAPI in
// shared mode so both platforms take the same engine paths:
//   - a device's name is the sink's or source's description; monitors of sinks are not
//     offered as inputs (they would feed the speakers back into the microphone);
//   - the default configuration is the device's own rate and channel count, in F32 unless
//     the device itself is 16-bit (the server converts sample formats);
//   - the supported output ranges are the device's own rate only, in F32 and I16;
//   - streams ask for small buffers: about 10 ms fragments for capture, about 30 ms of
//     target length for playback;
//   - streams stay on their device: when it goes away the stream ends with an error (the
//     server would otherwise move it, and a microphone the player never chose would go
//     live); channels are laid out in WASAPI's order, front left and right first;
//   - changes of devices and defaults are reported from the server's own events.
// The server is found the usual libpulse way (PULSE_SERVER, then the user's runtime folder)
// and is never spawned. A lost connection is opened again by the next enumeration.

#include <functional>
#include <memory>
#include <mutex>

#include "audio/backend/device_layer.h"

namespace vorna::audio::backend::pulse {

class Connection;

class PulseHost final : public Host {
 public:
  DevicePtr default_input_device() override;
  DevicePtr default_output_device() override;
  std::vector<DevicePtr> input_devices() override;
  std::vector<DevicePtr> output_devices() override;
  bool watch_changes(std::function<void()> on_change) override;

 private:
  std::shared_ptr<Connection> connection();  // throws DeviceError
  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::function<void()> on_change_;
};

}  // namespace vorna::audio::backend::pulse
