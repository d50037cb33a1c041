#pragma once
// Audio endpoints as the layer reaches them: the system's device enumerator, an endpoint by
// its id, its friendly name, what kind of device it is, and an audio client on it with the
// endpoint's mix format.
// Call these with the thread in a COM apartment (ComApartment).

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <memory>
#include <optional>
#include <string>

#include "audio/backend/wasapi/wasapi_com.h"

namespace vorna::audio::backend::wasapi {

using MixFormat = std::unique_ptr<WAVEFORMATEX, CoTaskMemDeleter>;

ComPtr<IMMDeviceEnumerator> device_enumerator();
// Throws DeviceError, for example when the endpoint has gone since it was listed.
ComPtr<IMMDevice> open_endpoint(const std::wstring& id);
std::wstring endpoint_id(IMMDevice& endpoint);
// The name Windows shows for the endpoint ("Speakers (High Definition Audio)"); nothing
// when it can't be read.
std::optional<std::string> friendly_name(IMMDevice& endpoint);
// The endpoint's form factor (Speakers, Microphone, LineLevel, ...); nothing when it can't be
// read.
std::optional<EndpointFormFactor> form_factor(IMMDevice& endpoint);

// Whether this program runs under Wine rather than on Windows.
bool under_wine();
// A capture endpoint that records what a sound server's output plays rather than a microphone:
// under Wine, the PulseAudio monitors ("Monitor of <sink>"), which Wine's driver gives the
// LineLevel form factor and every other source the Microphone one. On Windows, LineLevel is a
// real line input (a mixer, an audio interface), so nothing is taken for a monitor there.
bool is_sound_server_monitor(IMMDevice& endpoint);

ComPtr<IAudioClient> activate_audio_client(IMMDevice& endpoint);
// The format the shared-mode engine mixes in for this endpoint.
MixFormat mix_format(IAudioClient& client);

}  // namespace vorna::audio::backend::wasapi
