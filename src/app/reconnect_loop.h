#pragma once
// The Mumble reconnect loop: runs one session after another for as long as the process
// lives, 5 s after every end, without back-off and without limit. A failed session is logged
// with its outermost message only. At shutdown the loop is stopped so that the session
// closes its connection and its tasks while the runtime still runs, without a log line.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "mumble_client/session.h"

namespace vorna::app {

inline constexpr auto reconnect_delay = std::chrono::seconds(5);

boost::asio::awaitable<void> run_reconnect_loop(mumble_client::SessionConfig config,
                                                state::SessionShared shared);

// The loop as a task that start-up owns: started by the constructor, ended by stop().
class ReconnectLoop {
 public:
  ReconnectLoop(boost::asio::any_io_executor executor, mumble_client::SessionConfig config,
                state::SessionShared shared);

  // Cancels the running session or the wait before the next one and returns once the loop
  // has ended (or after a few seconds, should a step not listen to cancellation).
  boost::asio::awaitable<void> stop();

 private:
  struct State {
    explicit State(boost::asio::any_io_executor executor) : strand(executor), finished_timer(strand) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;  // the signal and flag live here
    boost::asio::cancellation_signal cancel;
    boost::asio::steady_timer finished_timer;
    bool finished = false;
  };
  static boost::asio::awaitable<void> cancel_and_wait(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace vorna::app
