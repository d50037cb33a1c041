// Windows builds use WASAPI in shared mode.
#include "audio/backend/device_layer.h"

#include "audio/backend/wasapi/wasapi_host.h"

namespace vorna::audio::backend {

std::shared_ptr<Host> platform_host() {
  static const auto host = std::make_shared<wasapi::WasapiHost>();
  return host;
}

}  // namespace vorna::audio::backend
