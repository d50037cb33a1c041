#pragma once
// The engine's device operations: listing devices and defaults, opening a capture or
// playback stream on a named device or the default one (the stream comes back playing),
// starting playback with the fallback over every output, and swapping the device of a
// running capture or playback. Errors are std::runtime_error values whose text is meant
// for the user; where a step has a cause it is nested (std::throw_with_nested).
// "[audio] ..." lines are logged under the voice target.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/backend/device_layer.h"
#include "audio/capture.h"
#include "audio/mixer.h"
#include "base/guarded.h"

namespace vorna::state {
struct AudioSettings;
struct ListenerPos;
}

namespace vorna::audio {

class CaptureHandle;
class PlaybackHandle;

struct OpenedStream {
  std::unique_ptr<backend::Stream> stream;
  std::string device_name;
};

// Names in enumeration order, leaving out unreadable ones; empty when listing fails.
std::vector<std::string> list_input_devices(backend::Host& host);
std::vector<std::string> list_output_devices(backend::Host& host);
// The default device's name; nothing when there is none or its name can't be read.
std::optional<std::string> default_input_device_name(backend::Host& host);
std::optional<std::string> default_output_device_name(backend::Host& host);

OpenedStream open_capture(backend::Host& host, const base::Shared<state::AudioSettings>& settings,
                          const std::shared_ptr<std::atomic<std::uint32_t>>& mic_level, const CaptureSender& sender,
                          const std::optional<std::string>& name);

OpenedStream open_playback(backend::Host& host, const base::Shared<state::AudioSettings>& settings,
                           const std::shared_ptr<Mixer>& mixer, const std::optional<std::string>& name);

struct PlaybackStart {
  std::shared_ptr<Mixer> mixer;
  OpenedStream opened;
};

// A new Mixer playing on the default output or, failing that, on the first listed output
// that opens.
PlaybackStart start_playback(backend::Host& host, const base::Shared<state::AudioSettings>& settings,
                             const base::Shared<std::optional<state::ListenerPos>>& listener_pos,
                             const base::Shared<std::string>& current_cell);

// Open the new device first; only when that worked is the running stream replaced. Return
// the name of the device now in use.
std::string switch_input(CaptureHandle& handle, const std::optional<std::string>& name);
std::string switch_output(PlaybackHandle& handle, const std::optional<std::string>& name);

}  // namespace vorna::audio
