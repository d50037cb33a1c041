#include "app/stop_signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include <boost/asio/io_context.hpp>

namespace vorna::app {
namespace {

using namespace std::chrono_literals;

TEST(PosixStopSignals, TheFirstSignalStopsAndLaterOnesAreSwallowed) {
  boost::asio::io_context io;
  int calls = 0;
  StopSignals signals(io.get_executor(), [&calls] { ++calls; });
  std::raise(SIGTERM);
  io.run_for(5s);  // returns once the one wait has completed
  EXPECT_EQ(calls, 1);

  std::raise(SIGINT);  // while draining: caught, not acted on, and the process lives on
  io.restart();
  io.run_for(100ms);
  EXPECT_EQ(calls, 1);
}

TEST(PosixStopSignals, EachStopSignalStops) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    boost::asio::io_context io;
    int calls = 0;
    StopSignals signals(io.get_executor(), [&calls] { ++calls; });
    std::raise(signal);
    io.run_for(5s);
    EXPECT_EQ(calls, 1) << "signal " << signal;
  }
}

}  // namespace
}  // namespace vorna::app
