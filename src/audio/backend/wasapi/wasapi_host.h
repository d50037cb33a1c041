#pragma once
// The device layer over WASAPI in shared mode (Windows; Wine's winepulse under test). Devices
// are the active render and capture endpoints in the system's order, named by their friendly
// names, without the sound server's monitors under Wine (no microphones; see
// is_sound_server_monitor); the defaults are the console role's default endpoints. Each call
// runs in a COM apartment of the calling thread and keeps no COM object past its return,
// except the one registration watch_changes makes, which lives as long as the host.

#include <memory>

#include "audio/backend/device_layer.h"
#include "audio/backend/wasapi/wasapi_stream.h"

namespace vorna::audio::backend::wasapi {

class WasapiHost final : public Host {
 public:
  // The streams of its devices are paced this way (the system's way unless a test says).
  explicit WasapiHost(Pacing pacing = system_pacing());
  ~WasapiHost() override;
  WasapiHost(const WasapiHost&) = delete;
  WasapiHost& operator=(const WasapiHost&) = delete;

  DevicePtr default_input_device() override;
  DevicePtr default_output_device() override;
  std::vector<DevicePtr> input_devices() override;
  std::vector<DevicePtr> output_devices() override;
  // Registers an endpoint notification client with the system's device enumerator. Windows
  // calls it on a thread of its own when an endpoint is added, removed, enabled, disabled,
  // unplugged or renamed, and when the console role's default render or capture endpoint
  // changes (the defaults this host reports). False when the registration failed, or when
  // this host already watches; false under Wine too, registered or not, since Wine reports no
  // endpoint that comes or goes (the engine then looks every few seconds).
  bool watch_changes(std::function<void()> on_change) override;

  class Watch;  // the registration, ended with the host

 private:
  Pacing pacing_;
  std::unique_ptr<Watch> watch_;
};

}  // namespace vorna::audio::backend::wasapi
