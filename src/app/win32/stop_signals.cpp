// Windows: one console control handler for Ctrl-C, Ctrl-Break and the requests to close. It
// runs on a thread of its own that Windows starts for each event, so it only hands the request
// to the runtime.
#include "app/stop_signals.h"

#include <mutex>

#include <boost/asio/post.hpp>

#include "app/win32/console_control.h"

namespace vorna::app {

namespace asio = boost::asio;

struct StopSignals::State {
  asio::any_io_executor executor;
  std::function<void()> on_stop;
  std::mutex mutex;
  bool active = true;
  bool requested = false;
};

namespace {

std::mutex current_mutex;
std::shared_ptr<StopSignals::State> current;  // the StopSignals now installed, if any

// False when nobody listens, so the event goes on to the system's handling.
bool request_stop() {
  std::shared_ptr<StopSignals::State> state;
  {
    std::lock_guard lock(current_mutex);
    state = current;
  }
  if (!state) return false;
  {
    std::lock_guard lock(state->mutex);
    if (!state->active) return false;
    if (state->requested) return true;  // already draining
    state->requested = true;
  }
  asio::post(state->executor, [state] {
    std::lock_guard lock(state->mutex);
    if (state->active) state->on_stop();
  });
  return true;
}

BOOL WINAPI on_console_control(DWORD event) { return handle_console_control(event); }

}  // namespace

BOOL handle_console_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return request_stop() ? TRUE : FALSE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!request_stop()) return FALSE;
      // Returning would let Windows end the process here and now: requests in flight cut
      // off, Mumble Link left unzeroed, a status other than 0. main's return ends the process
      // (ExitProcess takes this thread along) once the drain is done.
      for (;;) ::Sleep(INFINITE);
    default:
      return FALSE;
  }
}

StopSignals::StopSignals(asio::any_io_executor executor, std::function<void()> on_stop)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->on_stop = std::move(on_stop);
  {
    std::lock_guard lock(current_mutex);
    current = state_;
  }
  ::SetConsoleCtrlHandler(on_console_control, TRUE);
}

StopSignals::~StopSignals() {
  ::SetConsoleCtrlHandler(on_console_control, FALSE);
  {
    std::lock_guard lock(current_mutex);
    if (current == state_) current.reset();
  }
  std::lock_guard lock(state_->mutex);
  state_->active = false;
}

}  // namespace vorna::app
