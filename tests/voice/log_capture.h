#pragma once
// Collects what one log target writes during a test, as "level: message" lines.

#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include "logging/log.h"

namespace vorna::voice::testing {

class LogCapture {
 public:
  explicit LogCapture(logging::Target target = logging::Target::voice) : target_(target) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%l: %v");
    logging::get(target_).sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(logging::get(target_).sinks(), sink_); }
  std::string text() const { return stream_.str(); }

 private:
  logging::Target target_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace vorna::voice::testing
