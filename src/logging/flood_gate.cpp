/*
 * Keeps one entry per kind in a list that is searched by name and only grows; each kind has its
 * own window, opened by its first line and renewed by admit or flush once it is over.
 */
#include "logging/flood_gate.h"

#include <algorithm>

#include "logging/log_texts.h"

namespace vorna::logging {

FloodGate::~FloodGate() {
  for (Kind& kind : kinds_) close_window(kind);
}

void FloodGate::close_window(Kind& kind) {
  if (kind.held > 0) {
    log_.warn(texts::lines_not_logged, kind.held, kind.name);
    // held_ is the sum of held over all kinds: subtract before held is zeroed, or flush() would go
    // on reading the clock for nothing.
    held_ -= kind.held;
  }
  kind.written = 0;
  kind.held = 0;
}

bool FloodGate::admit(std::string_view name, Clock::time_point now) {
  auto kind = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.name == name; });
  if (kind == kinds_.end()) {
    kinds_.push_back(Kind{name, now});
    kind = std::prev(kinds_.end());
  } else if (now - kind->window_start >= limits_.window) {
    close_window(*kind);
    kind->window_start = now;
  }
  if (kind->written < limits_.lines) {
    ++kind->written;
    return true;
  }
  ++kind->held;
  ++held_;
  return false;
}

void FloodGate::flush(Clock::time_point now) {
  for (Kind& kind : kinds_) {
    if (kind.held > 0 && now - kind.window_start >= limits_.window) {
      close_window(kind);
      kind.window_start = now;
    }
  }
}

}  // namespace vorna::logging
