#include "audio/backend/wasapi/wasapi_host.h"

#include "audio/backend/wasapi/wasapi_com.h"
#include "audio/backend/wasapi/wasapi_device.h"
#include "audio/backend/wasapi/wasapi_endpoint.h"

namespace vorna::audio::backend::wasapi {
namespace {

Direction direction_of(EDataFlow flow) { return flow == eCapture ? Direction::capture : Direction::render; }

DevicePtr device_of(IMMDevice& endpoint, EDataFlow flow) {
  return std::make_shared<WasapiDevice>(endpoint_id(endpoint), direction_of(flow), friendly_name(endpoint));
}

DevicePtr default_device(EDataFlow flow) {
  try {
    ComApartment apartment;
    ComPtr<IMMDevice> endpoint;
    // E_NOTFOUND when there is none; any failure means no usable default.
    if (FAILED(device_enumerator()->GetDefaultAudioEndpoint(flow, eConsole, endpoint.put()))) return nullptr;
    return device_of(*endpoint, flow);
  } catch (const DeviceError&) {
    return nullptr;
  }
}

std::vector<DevicePtr> devices(EDataFlow flow) {
  ComApartment apartment;
  ComPtr<IMMDeviceCollection> endpoints;
  check(device_enumerator()->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, endpoints.put()), "list the audio endpoints");
  UINT count = 0;
  check(endpoints->GetCount(&count), "count the audio endpoints");
  std::vector<DevicePtr> found;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> endpoint;
    check(endpoints->Item(i, endpoint.put()), "read an audio endpoint");
    found.push_back(device_of(*endpoint, flow));
  }
  return found;
}

}  // namespace

DevicePtr WasapiHost::default_input_device() { return default_device(eCapture); }
DevicePtr WasapiHost::default_output_device() { return default_device(eRender); }
std::vector<DevicePtr> WasapiHost::input_devices() { return devices(eCapture); }
std::vector<DevicePtr> WasapiHost::output_devices() { return devices(eRender); }

}  // namespace vorna::audio::backend::wasapi
