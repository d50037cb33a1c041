// POSIX: Asio's signal_set for SIGINT, SIGTERM and SIGHUP (the terminal or the launcher's
// session going away asks for the same clean stop).
#include "app/stop_signals.h"

#include <csignal>
#include <mutex>

#include <boost/asio/signal_set.hpp>

namespace vorna::app {

namespace asio = boost::asio;

struct StopSignals::State {
  State(asio::any_io_executor executor, std::function<void()> stop)
      : signals(executor, SIGINT, SIGTERM, SIGHUP), on_stop(std::move(stop)) {}

  asio::signal_set signals;
  std::function<void()> on_stop;
  // A signal's completion may already be queued when the object goes; on_stop mustn't run then.
  std::mutex mutex;
  bool active = true;
};

StopSignals::StopSignals(asio::any_io_executor executor, std::function<void()> on_stop)
    : state_(std::make_shared<State>(executor, std::move(on_stop))) {
  // One wait only: later signals stay caught by the set and are dropped, so a second Ctrl-C
  // doesn't cut the drain short.
  state_->signals.async_wait([state = state_](const boost::system::error_code& error, int) {
    if (error) return;
    std::lock_guard lock(state->mutex);
    if (state->active) state->on_stop();
  });
}

StopSignals::~StopSignals() {
  {
    std::lock_guard lock(state_->mutex);
    state_->active = false;
  }
  boost::system::error_code ignored;
  state_->signals.cancel(ignored);
  state_->signals.clear(ignored);
}

}  // namespace vorna::app
