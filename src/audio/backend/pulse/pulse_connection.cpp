/*
 * Runs a libpulse context on its own loop thread and gives callers a blocking way to use it.
 * open() starts the loop, connects, and sleeps in wait_until() until the state callback signals
 * that the context is ready or has failed. Later requests work alike: a caller holding the loop
 * lock starts an operation, wait_for() sleeps, and a callback on the loop's thread signals. A
 * timer bounds each wait. Once the context is ready, its loss or a subscribed event reaches
 * on_change_.
 */
#include "audio/backend/pulse/pulse_connection.h"

#include <string>

#include "audio/backend/device_layer.h"

namespace vorna::audio::backend::pulse {
namespace {

constexpr pa_usec_t server_time_limit = 5 * PA_USEC_PER_SEC;

// Devices coming and going, and the server's defaults changing (it sends a server "change"
// then); volume and other property changes of a device are not news for the engine.
bool devices_or_defaults_changed(pa_subscription_event_type_t type) {
  // One value packs facility and kind, so each is masked out and compared whole. Some of the
  // constants are zero, which a bit test would miss: a new sink has both parts zero and still
  // returns true.
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) return true;
  return (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
         kind != PA_SUBSCRIPTION_EVENT_CHANGE;
}

}  // namespace

void Connection::on_context_state(pa_context* context, void* self) {
  auto* connection = static_cast<Connection*>(self);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) connection->ready_ = true;
  // ready_ is not cleared again, so it tells a server lost later from a failed first connect,
  // which open() reports by throwing. on_change_ runs on the loop's thread and must not wait for
  // the server there.
  if (connection->ready_ && !PA_CONTEXT_IS_GOOD(state) && connection->on_change_) connection->on_change_();
  pa_threaded_mainloop_signal(connection->loop_, 0);
}

void Connection::on_server_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) {
  auto* connection = static_cast<Connection*>(self);
  if (devices_or_defaults_changed(type) && connection->on_change_) connection->on_change_();
}

std::shared_ptr<Connection> Connection::open(std::function<void()> on_change) {
  std::shared_ptr<Connection> connection(new Connection());
  connection->on_change_ = std::move(on_change);
  connection->loop_ = pa_threaded_mainloop_new();
  if (!connection->loop_) throw DeviceError("pulse: cannot create main loop");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "vorna-mumble-bridge");
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
  connection->context_ =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(connection->loop_), "vorna-mumble-bridge", props);
  pa_proplist_free(props);
  if (!connection->context_) throw DeviceError("pulse: cannot create context");
  pa_context_set_state_callback(connection->context_, on_context_state, connection.get());

  pa_threaded_mainloop_set_name(connection->loop_, "vorna-pulse");
  if (pa_threaded_mainloop_start(connection->loop_) < 0) throw DeviceError("pulse: cannot start main loop");
  // Declared after connection, so a throw below releases the lock before ~Connection stops the
  // loop; stopping it with the lock held would deadlock.
  Lock lock(*connection);
  // Never start a sound server on our own: a missing server is the user's system to fix.
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    throw DeviceError(connection->last_error());
  }
  const bool settled = connection->wait_until([&] {
    const pa_context_state_t state = pa_context_get_state(connection->context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!settled) throw DeviceError("timed out connecting to the sound server");
  if (pa_context_get_state(connection->context_) != PA_CONTEXT_READY) throw DeviceError(connection->last_error());
  if (connection->on_change_) {
    pa_context_set_subscribe_callback(connection->context_, on_server_event, connection.get());
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                          PA_SUBSCRIPTION_MASK_SERVER);
    // Nobody waits for the answer: a server that refuses only costs us the news.
    if (pa_operation* operation = pa_context_subscribe(connection->context_, mask, nullptr, nullptr)) {
      pa_operation_unref(operation);
    }
  }
  return connection;
}

Connection::~Connection() {
  // Stopping joins the loop's thread, so no callback races with the lines below and they need no
  // lock. For the same reason the last reference must not be dropped on that thread.
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (context_) {
    // Cleared before disconnecting: the terminated state would otherwise reach on_context_state
    // and, with ready_ set, count as a lost server.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

bool Connection::alive() {
  Lock lock(*this);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// Takes over the caller's reference to the operation. The sleep ends on a signal, so the
// operation's callback has to signal the loop; otherwise its end may go unnoticed until the timer
// fires.
bool Connection::wait_for(pa_operation* operation) {
  if (!operation) return false;
  if (!wait_until([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; })) {
    // Cancelling keeps a late reply from calling back into a caller's stack frame that is gone,
    // and makes the check below return false.
    pa_operation_cancel(operation);
  }
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

void Connection::on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* timeout = static_cast<Timeout*>(userdata);
  timeout->expired = true;
  pa_threaded_mainloop_signal(timeout->loop, 0);
}

void Connection::arm(Timeout& timeout) {
  timeout.loop = loop_;
  struct timeval when;
  pa_timeval_add(pa_gettimeofday(&when), server_time_limit);
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  // The event keeps a pointer to the caller's Timeout, so disarm() has to run before that goes out
  // of scope.
  timeout.event = api->time_new(api, &when, on_timeout, &timeout);
}

void Connection::disarm(Timeout& timeout) {
  if (timeout.event) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    api->time_free(timeout.event);
    timeout.event = nullptr;
  }
}

std::string Connection::last_error() const {
  const int code = pa_context_errno(context_);
  // An operation we gave up on leaves no error of the server's own, whose text would be "OK".
  if (code == PA_OK) {
    return "the sound server did not answer within " + std::to_string(server_time_limit / PA_USEC_PER_SEC) + " s";
  }
  return pa_strerror(code);
}

}  // namespace vorna::audio::backend::pulse
