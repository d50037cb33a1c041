#pragma once
// A record or playback stream on one sink or source, created corked and started by play().
// Dropping it disconnects it under the loop lock, so no callback runs after the destructor.

#include <pulse/pulseaudio.h>

#include <memory>
#include <string>

#include "audio/backend/device_layer.h"

namespace vorna::audio::backend::pulse {

class Connection;

class PulseStream final : public Stream {
 public:
  static std::unique_ptr<PulseStream> record(std::shared_ptr<Connection> connection, const std::string& device,
                                             const StreamConfig& config, const pa_channel_map& map,
                                             InputCallback data, ErrorCallback error);
  static std::unique_ptr<PulseStream> playback(std::shared_ptr<Connection> connection, const std::string& device,
                                               const StreamConfig& config, const pa_channel_map& map,
                                               OutputCallback data, ErrorCallback error);
  ~PulseStream() override;
  void play() override;
  // Capture: fragments of 100 ms instead of 10 ms; playback: 200 ms asked for 100 ms at a
  // time instead of 30 ms in 10 ms requests. Either way a tenth of the wake-ups.
  void set_low_power(bool low_power) override;
  bool set_paused(bool paused) override;

 private:
  PulseStream(std::shared_ptr<Connection> connection, const StreamConfig& config);
  void create(const pa_channel_map& map, bool for_playback);
  void wait_until_ready();

  static void on_state(pa_stream* stream, void* self);
  static void on_read(pa_stream* stream, std::size_t bytes, void* self);
  static void on_write(pa_stream* stream, std::size_t bytes, void* self);
  static void on_success(pa_stream* stream, int success, void* self);

  std::shared_ptr<Connection> connection_;
  StreamConfig config_;
  pa_stream* stream_ = nullptr;
  InputCallback input_;
  OutputCallback output_;
  ErrorCallback error_;
  bool ready_ = false;       // reached PA_STREAM_READY at least once
  bool failure_reported_ = false;
  int last_success_ = 0;
};

}  // namespace vorna::audio::backend::pulse
