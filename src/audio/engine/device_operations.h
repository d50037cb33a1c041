#pragma once
// The device operations the audio engine is built from: listing devices and defaults,
// opening a capture or playback stream on a named device or the default one (the stream
// comes back playing), and opening playback with the fallback over every output. They
// block while the sound system answers, so only the engine's own thread calls them. Errors
// are std::runtime_error values whose text is meant for the user; where a step has a cause
// it is nested (std::throw_with_nested). "[audio] ..." lines are logged under the voice
// target. Each opened stream reports to a StreamWatch of its own; `wake` is what that watch
// calls when the stream fails.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/backend/device_layer.h"
#include "audio/send/capture.h"
#include "audio/engine/stream_watch.h"
#include "audio/receive/mixer.h"
#include "base/guarded.h"
#include "state/audio_settings.h"

namespace vorna::audio {

struct OpenedStream {
  std::unique_ptr<backend::Stream> stream;
  std::string device_name;
  std::shared_ptr<StreamWatch> watch;  // never null once opened
};

// Names in enumeration order, leaving out unreadable ones; empty when listing fails.
std::vector<std::string> list_input_devices(backend::Host& host);
std::vector<std::string> list_output_devices(backend::Host& host);
// The default device's name; nothing when there is none or its name can't be read.
std::optional<std::string> default_input_device_name(backend::Host& host);
std::optional<std::string> default_output_device_name(backend::Host& host);

OpenedStream open_capture(backend::Host& host, const base::Shared<state::AudioSettings>& settings,
                          const std::shared_ptr<std::atomic<std::uint32_t>>& mic_level, const CaptureSender& sender,
                          const std::optional<std::string>& name, const std::function<void()>& wake = {});

OpenedStream open_playback(backend::Host& host, const base::Shared<state::AudioSettings>& settings,
                           const std::shared_ptr<Mixer>& mixer, const std::optional<std::string>& name,
                           const std::function<void()>& wake = {});

// Playback of the mixer on the default output or, failing that, on the first listed output
// that opens.
OpenedStream start_playback(backend::Host& host, const base::Shared<state::AudioSettings>& settings,
                            const std::shared_ptr<Mixer>& mixer, const std::function<void()>& wake = {});

}  // namespace vorna::audio
