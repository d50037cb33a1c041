#pragma once
// One connection to the PulseAudio (or PipeWire-pulse) server: a threaded main loop and a
// context on it. Every libpulse call happens with the loop locked; stream callbacks run on
// the loop's thread with the lock held. Devices and streams keep the connection alive.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vorna::audio::backend::pulse {

class Connection {
 public:
  // Connects and waits until the context is ready. Throws DeviceError with the server's
  // reason (for example "Connection refused"). on_change, when given, is called on the
  // loop's thread when a sink or source comes or goes, the server's defaults change, or the
  // connection is lost.
  static std::shared_ptr<Connection> open(std::function<void()> on_change = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // The context is still usable (takes the loop lock).
  bool alive();

  // Waits for an operation started under the lock to finish, with the lock held. False
  // when it was cancelled (the connection went away), could not be started or took longer
  // than a server that works ever would.
  bool wait_for(pa_operation* operation);
  // With the lock held: waits until done() holds or the time limit passes; returns done().
  // A stuck server must not hold up the caller (often an HTTP request) for ever.
  template <class Done>
  bool wait_until(Done&& done) {
    Timeout timeout;
    arm(timeout);
    while (!done() && !timeout.expired) pa_threaded_mainloop_wait(loop_);
    disarm(timeout);
    return done();
  }
  // The text of the context's last error.
  std::string last_error() const;

  class Lock {
   public:
    explicit Lock(const Connection& connection) : loop_(connection.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  struct Timeout {
    pa_threaded_mainloop* loop = nullptr;
    pa_time_event* event = nullptr;
    bool expired = false;
  };
  static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);
  void arm(Timeout& timeout);
  void disarm(Timeout& timeout);

  static void on_context_state(pa_context* context, void* self);
  static void on_server_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);

  Connection() = default;
  std::function<void()> on_change_;
  bool ready_ = false;  // reached PA_CONTEXT_READY: later failures are a lost server
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace vorna::audio::backend::pulse
