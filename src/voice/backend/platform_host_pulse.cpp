// Linux builds use PulseAudio (or PipeWire's pulse server).
#include "voice/backend/device_layer.h"

#include "voice/backend/pulse/pulse_host.h"

namespace vorna::voice::backend {

std::shared_ptr<Host> platform_host() {
  static const auto host = std::make_shared<pulse::PulseHost>();
  return host;
}

}  // namespace vorna::voice::backend
