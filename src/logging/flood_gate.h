#pragma once
// Keeps a peer from flooding our log: the server can send the same message, and another
// player the same broken packet, as fast as the network carries them, and each would be one
// line. A FloodGate lets through at most `lines` lines of one kind per window; the rest are
// counted, and once the window is over one summary line says how many were left out:
//
//   [mumble-client] flood: 49900 "user" lines not logged
//
//   if (gate.admit("user")) log.info(texts::user_state, ...);
//   ...
//   gate.flush();  // now and then: writes the summaries whose window is over
//
// The summary is written at the first admit or flush after the window, and at the latest when
// the gate goes (a connection's gates go with it). One gate belongs to one task (not
// thread-safe); kinds are names that live as long as the gate (string literals).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace vorna::logging {

struct FloodLimits {
  std::size_t lines = 100;  // per kind and window
  std::chrono::milliseconds window{10'000};
};

class FloodGate {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = FloodLimits;

  explicit FloodGate(spdlog::logger& log, Limits limits = {}) : log_(log), limits_(limits) {}
  ~FloodGate();
  FloodGate(const FloodGate&) = delete;
  FloodGate& operator=(const FloodGate&) = delete;

  // Whether a line of this kind may be written now; false counts it as left out.
  bool admit(std::string_view kind, Clock::time_point now = Clock::now());
  // Writes the summary of every kind whose window is over. Cheap while nothing was left out:
  // it doesn't even read the clock.
  void flush() {
    if (held_ != 0) flush(Clock::now());
  }
  void flush(Clock::time_point now);

 private:
  struct Kind {
    std::string_view name;
    Clock::time_point window_start;
    std::size_t written = 0;
    std::uint64_t held = 0;  // left out in this window
  };
  void close_window(Kind& kind);

  spdlog::logger& log_;
  Limits limits_;
  std::vector<Kind> kinds_;
  std::uint64_t held_ = 0;  // left out and not yet told, over all kinds
};

}  // namespace vorna::logging
