#pragma once
// Collects what one log target writes during a test, as "level: message" lines.

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include "logging/log.h"

namespace vorna::audio::testing {

class LogCapture {
 public:
  explicit LogCapture(logging::Target target = logging::Target::voice) : target_(target) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    // "\n" on every platform: spdlog's default line end is "\r\n" on Windows.
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l: %v", spdlog::pattern_time_type::local, "\n"));
    logging::get(target_).sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(logging::get(target_).sinks(), sink_); }
  std::string text() const { return stream_.str(); }

 private:
  logging::Target target_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace vorna::audio::testing
