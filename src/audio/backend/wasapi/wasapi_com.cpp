/*
 * Ties COM's lifetime on a thread to an object and turns failed HRESULTs into DeviceError. Calls
 * pass their result to check(), which lets success through and otherwise throws with the text from
 * hresult_text(). That text comes from the table of audio client codes first, then from the
 * system, and ends with the number in hex. ComApartment uses check() for its own start-up.
 */
#include "audio/backend/wasapi/wasapi_com.h"

#include <audioclient.h>
#include <objbase.h>

#include <cstdio>

#include "win32_text/wide_text.h"

namespace vorna::audio::backend::wasapi {
namespace {

// The audio client's own codes; FormatMessage has no text for most of them.
const char* audio_client_code_name(HRESULT result) {
  // Names alone serve for looking a code up; a few that a user can act on carry an explanation as
  // well. Null sends hresult_text() on to the system's message.
  switch (result) {
    case AUDCLNT_E_NOT_INITIALIZED: return "AUDCLNT_E_NOT_INITIALIZED";
    case AUDCLNT_E_ALREADY_INITIALIZED: return "AUDCLNT_E_ALREADY_INITIALIZED";
    case AUDCLNT_E_WRONG_ENDPOINT_TYPE: return "AUDCLNT_E_WRONG_ENDPOINT_TYPE";
    case AUDCLNT_E_DEVICE_INVALIDATED: return "AUDCLNT_E_DEVICE_INVALIDATED: the audio device was removed or disabled";
    case AUDCLNT_E_NOT_STOPPED: return "AUDCLNT_E_NOT_STOPPED";
    case AUDCLNT_E_BUFFER_TOO_LARGE: return "AUDCLNT_E_BUFFER_TOO_LARGE";
    case AUDCLNT_E_OUT_OF_ORDER: return "AUDCLNT_E_OUT_OF_ORDER";
    case AUDCLNT_E_UNSUPPORTED_FORMAT: return "AUDCLNT_E_UNSUPPORTED_FORMAT: the device does not take this format";
    case AUDCLNT_E_INVALID_SIZE: return "AUDCLNT_E_INVALID_SIZE";
    case AUDCLNT_E_DEVICE_IN_USE: return "AUDCLNT_E_DEVICE_IN_USE: the device is in exclusive use by another program";
    case AUDCLNT_E_BUFFER_OPERATION_PENDING: return "AUDCLNT_E_BUFFER_OPERATION_PENDING";
    case AUDCLNT_E_THREAD_NOT_REGISTERED: return "AUDCLNT_E_THREAD_NOT_REGISTERED";
    case AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED: return "AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED";
    case AUDCLNT_E_ENDPOINT_CREATE_FAILED: return "AUDCLNT_E_ENDPOINT_CREATE_FAILED";
    case AUDCLNT_E_SERVICE_NOT_RUNNING: return "AUDCLNT_E_SERVICE_NOT_RUNNING: the Windows audio service is not running";
    case AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED: return "AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED";
    case AUDCLNT_E_EXCLUSIVE_MODE_ONLY: return "AUDCLNT_E_EXCLUSIVE_MODE_ONLY";
    case AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL: return "AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL";
    case AUDCLNT_E_EVENTHANDLE_NOT_SET: return "AUDCLNT_E_EVENTHANDLE_NOT_SET";
    case AUDCLNT_E_INCORRECT_BUFFER_SIZE: return "AUDCLNT_E_INCORRECT_BUFFER_SIZE";
    case AUDCLNT_E_BUFFER_SIZE_ERROR: return "AUDCLNT_E_BUFFER_SIZE_ERROR";
    case AUDCLNT_E_CPUUSAGE_EXCEEDED: return "AUDCLNT_E_CPUUSAGE_EXCEEDED";
    case AUDCLNT_E_BUFFER_ERROR: return "AUDCLNT_E_BUFFER_ERROR";
    case AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED: return "AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED";
    case AUDCLNT_E_INVALID_DEVICE_PERIOD: return "AUDCLNT_E_INVALID_DEVICE_PERIOD";
    case AUDCLNT_E_INVALID_STREAM_FLAG: return "AUDCLNT_E_INVALID_STREAM_FLAG";
    case AUDCLNT_E_RESOURCES_INVALIDATED: return "AUDCLNT_E_RESOURCES_INVALIDATED";
    default: return nullptr;
  }
}

}  // namespace

ComApartment::ComApartment() {
  const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // This is a failure code, so it is tested before check(), which would throw on it. Returning
  // here leaves balance_ unset and the destructor does nothing.
  if (result == RPC_E_CHANGED_MODE) return;  // already single-threaded: usable as it is, not ours to end
  check(result, "CoInitializeEx");
  balance_ = true;  // S_OK and S_FALSE alike need their CoUninitialize
}

// COM counts initialisations per thread, so the object has to be destroyed on the thread that
// created it.
ComApartment::~ComApartment() {
  if (balance_) CoUninitialize();
}

// For 0x88890004 the result is "AUDCLNT_E_DEVICE_INVALIDATED: the audio device was removed or
// disabled (0x88890004)".
std::string hresult_text(HRESULT result) {
  std::string text;
  if (const char* name = audio_client_code_name(result)) {
    text = name;
  } else {
    text = win32_text::system_message(static_cast<unsigned long>(result));
    if (text.empty()) text = "unknown error";
  }
  char code[16];
  // HRESULT is signed; the casts match the unsigned format. Ten characters and the terminator fit
  // in the 16 bytes.
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(result)));
  return text + " (" + code + ")";
}

// FAILED looks at the sign, so S_FALSE and other success codes pass. what names the call and comes
// first in the message, as in "CoInitializeEx: ...".
void check(HRESULT result, std::string_view what) {
  if (FAILED(result)) throw DeviceError(std::string(what) + ": " + hresult_text(result));
}

}  // namespace vorna::audio::backend::wasapi
