#include "audio/backend/wasapi/wasapi_host.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "audio/backend/wasapi/wasapi_com.h"
#include "audio/backend/wasapi/wasapi_device.h"
#include "audio/backend/wasapi/wasapi_endpoint.h"

// After the endpoint API: it needs <windows.h> first. The key's one definition is in
// wasapi_endpoint.cpp.
#include <functiondiscoverykeys_devpkey.h>

namespace vorna::audio::backend::wasapi {
namespace {

Direction direction_of(EDataFlow flow) { return flow == eCapture ? Direction::capture : Direction::render; }

DevicePtr device_of(IMMDevice& endpoint, EDataFlow flow, Pacing pacing) {
  return std::make_shared<WasapiDevice>(endpoint_id(endpoint), direction_of(flow), friendly_name(endpoint), pacing);
}

DevicePtr default_device(EDataFlow flow, Pacing pacing) {
  try {
    ComApartment apartment;
    ComPtr<IMMDevice> endpoint;
    // E_NOTFOUND when there is none; any failure means no usable default.
    if (FAILED(device_enumerator()->GetDefaultAudioEndpoint(flow, eConsole, endpoint.put()))) return nullptr;
    // A monitor made the default is no microphone either: no default, as on Linux.
    if (is_sound_server_monitor(*endpoint)) return nullptr;
    return device_of(*endpoint, flow, pacing);
  } catch (const DeviceError&) {
    return nullptr;
  }
}

std::vector<DevicePtr> devices(EDataFlow flow, Pacing pacing) {
  ComApartment apartment;
  ComPtr<IMMDeviceCollection> endpoints;
  check(device_enumerator()->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, endpoints.put()), "list the audio endpoints");
  UINT count = 0;
  check(endpoints->GetCount(&count), "count the audio endpoints");
  std::vector<DevicePtr> found;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> endpoint;
    check(endpoints->Item(i, endpoint.put()), "read an audio endpoint");
    // What the speakers play is not a microphone a player could talk into.
    if (is_sound_server_monitor(*endpoint)) continue;
    found.push_back(device_of(*endpoint, flow, pacing));
  }
  return found;
}

// What Windows tells about endpoints, passed on as "the devices may have changed". Windows
// calls it on threads of its own, several at once if it likes, and holds references of its own
// for as long as it wants: it lives by its reference count, and once silenced (before the
// registration ends) a late call does nothing.
class ChangeListener final : public IMMNotificationClient {
 public:
  explicit ChangeListener(std::function<void()> on_change) : on_change_(std::move(on_change)) {}
  ChangeListener(const ChangeListener&) = delete;
  ChangeListener& operator=(const ChangeListener&) = delete;

  // Returns once no call is under way and none will reach on_change again.
  void silence() {
    std::lock_guard lock(mutex_);
    on_change_ = nullptr;
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(id, __uuidof(IUnknown)) || IsEqualIID(id, __uuidof(IMMNotificationClient))) {
      *out = static_cast<IMMNotificationClient*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return tell(); }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return tell(); }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return tell(); }
  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
    // Windows reports each role apart (console, multimedia, communications), and a player's
    // choice in the sound settings usually moves the first two together. The defaults this
    // host reports are the console role's, so only those changes count.
    if (role == eConsole && (flow == eRender || flow == eCapture)) return tell();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY key) override {
    // Properties change often (formats, volumes, jack details); only a new name changes what
    // the devices are called.
    if (IsEqualGUID(key.fmtid, PKEY_Device_FriendlyName.fmtid) && key.pid == PKEY_Device_FriendlyName.pid) {
      return tell();
    }
    return S_OK;
  }

 private:
  ~ChangeListener() = default;  // only Release ends it

  HRESULT tell() {
    std::lock_guard lock(mutex_);  // on_change returns at once, so holding it is brief
    if (on_change_) on_change_();
    return S_OK;
  }

  std::atomic<ULONG> references_{1};
  std::mutex mutex_;
  std::function<void()> on_change_;
};

struct ListenerRelease {
  void operator()(ChangeListener* listener) const { listener->Release(); }
};

}  // namespace

// The registration of one ChangeListener with a device enumerator of its own. The objects
// outlive the call that made them and are used again from whichever thread ends the host, so
// the multithreaded apartment is kept for as long as the registration lasts.
class WasapiHost::Watch {
 public:
  explicit Watch(std::function<void()> on_change) {
    check(CoIncrementMTAUsage(&apartment_), "keep the multithreaded COM apartment");
    try {
      ComApartment apartment;
      enumerator_ = device_enumerator();
      listener_.reset(new ChangeListener(std::move(on_change)));
      check(enumerator_->RegisterEndpointNotificationCallback(listener_.get()), "watch the audio endpoints");
    } catch (...) {
      release();
      throw;
    }
    registered_ = true;
  }

  ~Watch() {
    listener_->silence();
    if (registered_) enumerator_->UnregisterEndpointNotificationCallback(listener_.get());
    release();
  }

  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  void release() {
    listener_.reset();
    enumerator_.reset();
    CoDecrementMTAUsage(apartment_);
  }

  CO_MTA_USAGE_COOKIE apartment_ = nullptr;
  ComPtr<IMMDeviceEnumerator> enumerator_;
  std::unique_ptr<ChangeListener, ListenerRelease> listener_;
  bool registered_ = false;
};

WasapiHost::WasapiHost(Pacing pacing) : pacing_(pacing) {}
WasapiHost::~WasapiHost() = default;

bool WasapiHost::watch_changes(std::function<void()> on_change) {
  if (watch_ || !on_change) return false;
  try {
    watch_ = std::make_unique<Watch>(std::move(on_change));
  } catch (const DeviceError&) {
    return false;
  }
  // Wine's driver reads the sound server's devices once per process and tells nobody when one
  // comes or goes; it reports only the defaults chosen in Wine's own settings. The registration
  // stays for those, and the engine is told to look for itself as well.
  return !under_wine();
}

DevicePtr WasapiHost::default_input_device() { return default_device(eCapture, pacing_); }
DevicePtr WasapiHost::default_output_device() { return default_device(eRender, pacing_); }
std::vector<DevicePtr> WasapiHost::input_devices() { return devices(eCapture, pacing_); }
std::vector<DevicePtr> WasapiHost::output_devices() { return devices(eRender, pacing_); }

}  // namespace vorna::audio::backend::wasapi
