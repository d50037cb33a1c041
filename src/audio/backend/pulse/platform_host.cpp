// Linux builds use PulseAudio (or PipeWire's pulse server).
#include "audio/backend/device_layer.h"

#include "audio/backend/pulse/pulse_host.h"

namespace vorna::audio::backend {

std::shared_ptr<Host> platform_host() {
  static const auto host = std::make_shared<pulse::PulseHost>();
  return host;
}

}  // namespace vorna::audio::backend
