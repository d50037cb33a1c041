// Windows builds use WASAPI in shared mode.
#include "voice/backend/device_layer.h"

#include "voice/backend/wasapi/wasapi_host.h"

namespace vorna::voice::backend {

std::shared_ptr<Host> platform_host() {
  static const auto host = std::make_shared<wasapi::WasapiHost>();
  return host;
}

}  // namespace vorna::voice::backend
