#pragma once
// One WASAPI endpoint as the engine sees it, in shared mode:
//   - its name is the endpoint's friendly name as it was listed;
//   - the default configuration is the endpoint's mix format;
//   - the supported output ranges are the mix rate only (shared mode runs there), in the
//     sample formats and channel counts (the mix's own, and stereo) the endpoint accepts;
//   - streams run on a thread of their own, paced as the device says (WasapiStream).
// Only the endpoint's id is kept: every query opens the endpoint again in a COM apartment of
// the calling thread, so a device may be used from any thread, and one that has gone away
// fails with the system's text.

#include <optional>
#include <string>

#include "audio/backend/device_layer.h"
#include "audio/backend/wasapi/wasapi_stream.h"

namespace vorna::audio::backend::wasapi {

enum class Direction { render, capture };

class WasapiDevice final : public Device {
 public:
  WasapiDevice(std::wstring endpoint_id, Direction direction, std::optional<std::string> name,
               Pacing pacing = system_pacing());

  std::string name() const override;
  StreamConfig default_input_config() const override;
  std::vector<OutputConfigRange> supported_output_configs() const override;
  StreamConfig default_output_config() const override;
  std::unique_ptr<Stream> build_input_stream(const StreamConfig& config, InputCallback data,
                                             ErrorCallback error) override;
  std::unique_ptr<Stream> build_output_stream(const StreamConfig& config, OutputCallback data,
                                              ErrorCallback error) override;

 private:
  void require(Direction direction) const;  // throws DeviceError for the other kind
  StreamConfig default_config() const;

  std::wstring endpoint_id_;
  Direction direction_;
  std::optional<std::string> name_;
  Pacing pacing_;
};

}  // namespace vorna::audio::backend::wasapi
