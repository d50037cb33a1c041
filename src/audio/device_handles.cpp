/*
 * Implements the shared state behind a running capture or playback: each handle owns its open
 * stream and lets a device swap exchange it while other threads ask for the device name. A swap
 * arrives with a stream that is already open, exchanges it under the lock and lets the old one be
 * destroyed after the lock is released.
 */
#include "audio/device_handles.h"

namespace vorna::audio {

CaptureHandle::CaptureHandle(std::shared_ptr<backend::Host> host, CaptureSender sender,
                             base::Shared<state::AudioSettings> settings,
                             std::shared_ptr<std::atomic<std::uint32_t>> mic_level, OpenedStream opened)
    : host_(std::move(host)),
      sender_(std::move(sender)),
      settings_(std::move(settings)),
      mic_level_(std::move(mic_level)),
      opened_(std::move(opened)) {}

std::string CaptureHandle::device_name() const {
  std::lock_guard lock(holder_mutex_);
  return opened_.device_name;
}

void CaptureHandle::replace_stream(OpenedStream opened) {
  {
    std::lock_guard lock(holder_mutex_);
    // Swapping instead of assigning keeps the old stream alive past this block; an assignment
    // would destroy it with the mutex held.
    std::swap(opened_, opened);
  }
  // `opened` now holds the old stream; it stops here, outside the holder's lock.
}

PlaybackHandle::PlaybackHandle(std::shared_ptr<backend::Host> host, base::Shared<state::AudioSettings> settings,
                               std::shared_ptr<Mixer> mixer, OpenedStream opened)
    : host_(std::move(host)),
      settings_(std::move(settings)),
      mixer_(std::move(mixer)),
      device_name_(std::move(opened.device_name)),
      stream_(std::move(opened.stream)) {}

std::string PlaybackHandle::device_name() const {
  std::lock_guard lock(name_mutex_);
  return device_name_;
}

void PlaybackHandle::replace_stream(OpenedStream opened) {
  {
    std::lock_guard holder(holder_mutex_);
    std::swap(stream_, opened.stream);
    // Taken inside the holder lock, so concurrent swaps can't pair one stream with another's name.
    std::lock_guard name(name_mutex_);
    device_name_ = opened.device_name;
  }
  // opened.stream is the old stream; it stops here, outside both locks.
}

}  // namespace vorna::audio
