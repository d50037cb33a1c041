#pragma once
// A shared-mode stream on one endpoint, run by a thread of its own. The thread joins the
// multithreaded apartment, sets the audio client up (the builder waits for that and throws its
// failure), starts the client when play() asks, then waits for a buffer to be due (its pacing)
// and hands every buffer to the engine's callback. Dropping the stream stops the
// client and joins the thread, so no callback runs once the destructor has returned; it may
// be dropped from any thread, its own callbacks included.
// A stream that can no longer play ends: a failing call (a removed device, the audio service
// stopped), an endpoint that moves no audio for two seconds (five before its first audio), or
// a data callback that throws. Its error callback then runs once, on the stream's thread, and
// no data callback after it; play() throws the same reason. The stream never moves to another
// endpoint. No wait is unbounded. A capture stream may be paused (its client stopped) and
// resumed; a paused one is never taken for a stalled one.

#include <memory>
#include <string>
#include <thread>

#include "audio/backend/device_layer.h"

namespace vorna::audio::backend::wasapi {

// How a stream's thread learns that a buffer is due: from the endpoint's buffer event, as
// Windows means it; or by sleeping half a device period between two looks, the cheaper way under
// Wine, where every wait on an event and every signal of one is a round trip to the wineserver
// (and Wine's driver signals the event from a thread of its own each period) while a sleep
// is not.
enum class Pacing { buffer_events, period_sleeps };
// Events on Windows, sleeps under Wine.
Pacing system_pacing();

class WasapiStream final : public Stream {
 public:
  // Throw DeviceError with the system's text when the stream can't be set up.
  static std::unique_ptr<WasapiStream> capture(const std::wstring& endpoint_id, const StreamConfig& config,
                                               InputCallback data, ErrorCallback error,
                                               Pacing pacing = system_pacing());
  static std::unique_ptr<WasapiStream> render(const std::wstring& endpoint_id, const StreamConfig& config,
                                              OutputCallback data, ErrorCallback error,
                                              Pacing pacing = system_pacing());
  ~WasapiStream() override;
  WasapiStream(const WasapiStream&) = delete;
  WasapiStream& operator=(const WasapiStream&) = delete;

  void play() override;
  // Paced streams only (under Wine): the thread looks at the buffer every half buffer instead
  // of every half period. Event-driven streams wake per period whatever is asked.
  void set_low_power(bool low_power) override;
  // Capture streams only: stops the client (and empties its buffer) or starts it again, on
  // the stream's thread at its next look. While paused the thread wakes only for the owner
  // and for a look every half second that the device is still there.
  bool set_paused(bool paused) override;

  struct Core;  // what the stream's thread shares with its owner

 private:
  static std::unique_ptr<WasapiStream> open(std::shared_ptr<Core> core);
  WasapiStream(std::shared_ptr<Core> core, std::thread thread);

  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace vorna::audio::backend::wasapi
