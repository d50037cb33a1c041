// A flood of one kind of line is cut to a few lines per window and one summary with the count.

#include "logging/flood_gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

namespace vorna::logging {
namespace {

using namespace std::chrono_literals;

struct CapturedLogger {
  std::ostringstream out;
  spdlog::logger log{"test", std::make_shared<spdlog::sinks::ostream_sink_st>(out)};
  CapturedLogger() {
    // "\n" on every platform: spdlog ends lines with "\r\n" on Windows by default.
    log.set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, "\n"));
  }
  std::string take() {
    std::string text = out.str();
    out.str("");
    return text;
  }
};

TEST(FloodGate, LetsThroughSoManyLinesPerKindAndWindowThenSumsUpTheRest) {
  CapturedLogger captured;
  FloodGate gate(captured.log, {.lines = 3, .window = 10s});
  const FloodGate::Clock::time_point t0{};

  std::string admitted;
  for (int i = 0; i < 1000; ++i) admitted += gate.admit("user", t0 + 1ms * i) ? 'y' : 'n';
  EXPECT_EQ(admitted, "yyy" + std::string(997, 'n'));
  EXPECT_TRUE(gate.admit("text", t0 + 1s));  // another kind has its own count

  gate.flush(t0 + 9s);
  EXPECT_EQ(captured.take(), "");  // the window isn't over yet
  gate.flush(t0 + 10s);
  EXPECT_EQ(captured.take(), "warning [mumble-client] flood: 997 \"user\" lines not logged\n");
  gate.flush(t0 + 30s);
  EXPECT_EQ(captured.take(), "");  // told once

  // A new window lets lines through again; a line after the window tells the count first.
  EXPECT_TRUE(gate.admit("user", t0 + 31s));
  EXPECT_TRUE(gate.admit("user", t0 + 31s));
  EXPECT_TRUE(gate.admit("user", t0 + 31s));
  EXPECT_FALSE(gate.admit("user", t0 + 32s));
  EXPECT_TRUE(gate.admit("user", t0 + 41s));
  EXPECT_EQ(captured.take(), "warning [mumble-client] flood: 1 \"user\" lines not logged\n");
}

TEST(FloodGate, WhatIsStillHeldBackIsToldWhenTheGateGoes) {
  CapturedLogger captured;
  {
    FloodGate gate(captured.log, {.lines = 1, .window = 10s});
    for (int i = 0; i < 5; ++i) gate.admit("decode error");
    gate.admit("text");
  }
  EXPECT_EQ(captured.take(), "warning [mumble-client] flood: 4 \"decode error\" lines not logged\n");
}

}  // namespace
}  // namespace vorna::logging
