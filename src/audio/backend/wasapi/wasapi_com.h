#pragma once
// COM as the WASAPI layer uses it: joining the calling thread to the multithreaded apartment
// for a scope, a small owning pointer for COM interfaces, and the system's text for an
// HRESULT. Every failure of a COM call becomes a DeviceError reading "<what>: <text>".

#include <windows.h>
#include <objbase.h>

#include <string>
#include <string_view>
#include <utility>

#include "audio/backend/device_layer.h"

namespace vorna::audio::backend::wasapi {

// The calling thread is in the multithreaded apartment while this lives. A thread that is
// already in an apartment keeps it (a single-threaded one included: the objects the layer
// creates on a borrowed thread live and die within one call, so they never cross threads).
class ComApartment {
 public:
  ComApartment();  // throws DeviceError
  ~ComApartment();
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool balance_ = false;
};

// Owns one reference to a COM interface.
template <class Interface>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(ComPtr&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      reset();
      raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;

  Interface* get() const { return raw_; }
  Interface* operator->() const { return raw_; }
  Interface& operator*() const { return *raw_; }
  explicit operator bool() const { return raw_ != nullptr; }
  // For out-parameters: drops what is held and hands out the slot.
  Interface** put() {
    reset();
    return &raw_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (raw_) std::exchange(raw_, nullptr)->Release();
  }

 private:
  Interface* raw_ = nullptr;
};

// Frees memory the COM task allocator handed out (mix formats, endpoint ids).
struct CoTaskMemDeleter {
  void operator()(void* memory) const { CoTaskMemFree(memory); }
};

// The system's text for the code, with the code itself: "Element not found. (0x80070490)".
// Audio client codes the system has no text for are given by their names.
std::string hresult_text(HRESULT result);
// Throws DeviceError("<what>: <text>") when the call failed.
void check(HRESULT result, std::string_view what);

}  // namespace vorna::audio::backend::wasapi
