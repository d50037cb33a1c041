// Ctrl-Break and the close request can't be generated on demand, so these tests play the
// console and call the handler the way Windows does, on a thread of its own where it may block.
#include "app/stop_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "app/win32/console_control.h"

namespace vorna::app {
namespace {

using namespace std::chrono_literals;

// Runs the handlers the console's requests posted, for up to `limit`, until `done` holds.
template <class Predicate>
void run_until(boost::asio::io_context& io, Predicate done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.poll();
    std::this_thread::sleep_for(1ms);
  }
}

TEST(Win32StopSignals, CtrlCAndCtrlBreakStopOnce) {
  struct Case {
    const char* what;
    DWORD first;
    DWORD second;
  };
  for (const Case& c : {Case{"Ctrl-C, then Ctrl-Break", CTRL_C_EVENT, CTRL_BREAK_EVENT},
                        Case{"Ctrl-Break, then Ctrl-C", CTRL_BREAK_EVENT, CTRL_C_EVENT}}) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    int calls = 0;
    StopSignals signals(io.get_executor(), [&calls] { ++calls; });
    EXPECT_EQ(handle_console_control(c.first), TRUE);
    EXPECT_EQ(handle_console_control(c.second), TRUE) << "a second request must not end the drain";
    io.run();
    EXPECT_EQ(calls, 1);
  }
}

TEST(Win32StopSignals, WithoutAListenerTheSystemHandlesTheEvent) {
  EXPECT_EQ(handle_console_control(CTRL_C_EVENT), FALSE);
  {
    boost::asio::io_context io;
    int calls = 0;
    StopSignals signals(io.get_executor(), [&calls] { ++calls; });
    EXPECT_EQ(handle_console_control(CTRL_C_EVENT), TRUE);
  }  // gone before its call ran: nothing may run
  EXPECT_EQ(handle_console_control(CTRL_BREAK_EVENT), FALSE);
  EXPECT_EQ(handle_console_control(CTRL_CLOSE_EVENT), FALSE) << "nothing to wait for: must not block";
}

TEST(Win32StopSignals, CloseStopsAndHoldsTheHandlerUntilTheProcessEnds) {
  boost::asio::io_context io;
  std::atomic<int> calls = 0;
  StopSignals signals(io.get_executor(), [&calls] { ++calls; });
  // Shared with a thread that is meant to outlive the test: it never returns.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread([returned] {
    handle_console_control(CTRL_CLOSE_EVENT);
    *returned = true;
  }).detach();

  run_until(io, [&calls] { return calls > 0; }, 5000ms);
  EXPECT_EQ(calls, 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(*returned) << "the handler returned: Windows would end the process before the drain";
  EXPECT_EQ(handle_console_control(CTRL_C_EVENT), TRUE);
  run_until(io, [] { return false; }, 50ms);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vorna::app
