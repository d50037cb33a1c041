// PKEY_Device_FriendlyName is defined (once, as a selectany constant) by this translation unit.
#include <initguid.h>

#include "audio/backend/wasapi/wasapi_endpoint.h"

#include <functiondiscoverykeys_devpkey.h>
#include <propidl.h>

#include "win32_text/wide_text.h"

namespace vorna::audio::backend::wasapi {

ComPtr<IMMDeviceEnumerator> device_enumerator() {
  ComPtr<IMMDeviceEnumerator> enumerator;
  check(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                         enumerator.put_void()),
        "create the audio device enumerator");
  return enumerator;
}

ComPtr<IMMDevice> open_endpoint(const std::wstring& id) {
  ComPtr<IMMDevice> endpoint;
  // The temporary enumerator is released at the end of this statement; the endpoint stays valid
  // through its own reference.
  check(device_enumerator()->GetDevice(id.c_str(), endpoint.put()), "open the audio endpoint");
  return endpoint;
}

std::wstring endpoint_id(IMMDevice& endpoint) {
  wchar_t* raw = nullptr;
  check(endpoint.GetId(&raw), "read the audio endpoint id");
  // Takes ownership before the copy is made, so the system's buffer is freed even if building the
  // string throws.
  const std::unique_ptr<wchar_t, CoTaskMemDeleter> id(raw);
  return std::wstring(id.get());
}

std::optional<std::string> friendly_name(IMMDevice& endpoint) {
  ComPtr<IPropertyStore> properties;
  if (FAILED(endpoint.OpenPropertyStore(STGM_READ, properties.put()))) return std::nullopt;
  PROPVARIANT value;
  // Marks the value empty, so PropVariantClear below is harmless when GetValue fails and leaves
  // nothing in it.
  PropVariantInit(&value);
  std::optional<std::string> name;
  // The value is a tagged union: pwszVal means something only when vt says VT_LPWSTR, and a null
  // string counts as no name.
  if (SUCCEEDED(properties->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR && value.pwszVal) {
    name = win32_text::to_utf8(value.pwszVal);
  }
  // Frees the string the store handed out, which is why the name is converted into its own storage
  // first.
  PropVariantClear(&value);
  return name;
}

std::optional<EndpointFormFactor> form_factor(IMMDevice& endpoint) {
  ComPtr<IPropertyStore> properties;
  if (FAILED(endpoint.OpenPropertyStore(STGM_READ, properties.put()))) return std::nullopt;
  PROPVARIANT value;
  PropVariantInit(&value);
  std::optional<EndpointFormFactor> form;
  // The form factor is stored as an unsigned 32-bit number; a value of another type is treated as
  // unreadable.
  if (SUCCEEDED(properties->GetValue(PKEY_AudioEndpoint_FormFactor, &value)) && value.vt == VT_UI4) {
    form = static_cast<EndpointFormFactor>(value.ulVal);
  }
  PropVariantClear(&value);
  return form;
}

bool under_wine() {
  // Wine's ntdll exports its version; Windows' has no such function.
  static const bool wine = [] {
    // ntdll is already loaded in every process, so its handle is looked up without taking a
    // reference that would need freeing. The static runs this once, and later calls reuse the
    // answer.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

bool is_sound_server_monitor(IMMDevice& endpoint) {
  if (!under_wine()) return false;
  ComPtr<IMMEndpoint> kind;
  EDataFlow flow = eRender;
  // Only a capture endpoint can be a monitor. An endpoint whose direction can't be read is kept as
  // an ordinary device.
  if (FAILED(endpoint.QueryInterface(__uuidof(IMMEndpoint), kind.put_void())) || FAILED(kind->GetDataFlow(&flow)) ||
      flow != eCapture) {
    return false;
  }
  // An empty optional never equals LineLevel, so an unreadable form factor also means not a
  // monitor.
  return form_factor(endpoint) == LineLevel;
}

ComPtr<IAudioClient> activate_audio_client(IMMDevice& endpoint) {
  ComPtr<IAudioClient> client;
  check(endpoint.Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void()),
        "activate the audio client");
  return client;
}

MixFormat mix_format(IAudioClient& client) {
  WAVEFORMATEX* raw = nullptr;
  check(client.GetMixFormat(&raw), "read the mix format");
  // The caller owns the block from here, and MixFormat's deleter returns it to the COM task
  // allocator.
  return MixFormat(raw);
}

}  // namespace vorna::audio::backend::wasapi
