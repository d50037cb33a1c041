#pragma once
// The console's requests to stop, turned into one call on the runtime. POSIX: SIGINT,
// SIGTERM and SIGHUP. Windows: Ctrl-C, Ctrl-Break, and the console window being closed (also log-off and
// shut-down, when Windows sends them to a console program).
//
// The first request calls on_stop on the executor; later ones are swallowed while the program
// drains. Destroying the object cancels a call not yet made and hands the requests back to the
// system's default handling, which ends the process.
//
// Windows ends a process as soon as its handler returns from a close request, before any
// draining or clean-up. There the handler therefore never returns: the process ends when main
// returns after its orderly shutdown (status 0), or when Windows' own time limit runs out.

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace vorna::app {

class StopSignals {
 public:
  StopSignals(boost::asio::any_io_executor executor, std::function<void()> on_stop);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();

  struct State;  // defined by the platform's implementation

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorna::app
