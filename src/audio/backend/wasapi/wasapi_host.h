#pragma once
// The device layer over WASAPI in shared mode (Windows; Wine's winepulse under test). Devices
// are the active render and capture endpoints in the system's order, named by their friendly
// names; the defaults are the console role's default endpoints. Each call runs in a COM
// apartment of the calling thread and keeps no COM object past its return.

#include "audio/backend/device_layer.h"

namespace vorna::audio::backend::wasapi {

class WasapiHost final : public Host {
 public:
  DevicePtr default_input_device() override;
  DevicePtr default_output_device() override;
  std::vector<DevicePtr> input_devices() override;
  std::vector<DevicePtr> output_devices() override;
};

}  // namespace vorna::audio::backend::wasapi
