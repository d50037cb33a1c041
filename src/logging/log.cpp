#include "logging/log.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace vorna::logging {
namespace {

constexpr std::array<const char*, 5> target_names = {
    "vorna_mumble_bridge",
    "vorna_mumble_bridge::mumble_client",
    "vorna_mumble_bridge::udp_voice",
    "vorna_mumble_bridge::voice",
    "vorna_mumble_bridge::persist",
};

spdlog::color_mode color_mode_from_env() {
  const char* style = std::getenv("VORNA_LOG_STYLE");
  std::string_view value = style ? style : "auto";
  if (value == "always") return spdlog::color_mode::always;
  if (value == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

struct Loggers {
  std::array<std::shared_ptr<spdlog::logger>, target_names.size()> by_target;

  Loggers() {
    // One sink shared by all targets so records from different threads never interleave.
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color_mode_from_env());
    for (std::size_t i = 0; i < target_names.size(); ++i) {
      auto logger = std::make_shared<spdlog::logger>(target_names[i], sink);
      // Registering applies the levels read from SPDLOG_LEVEL to this target (and resets
      // the pattern and flush level, so those come after it).
      spdlog::initialize_logger(logger);
      logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
      logger->flush_on(spdlog::level::trace);
      by_target[i] = std::move(logger);
    }
  }
};

Loggers& loggers() {
  static Loggers instance;
  return instance;
}

}  // namespace

void init() {
  spdlog::cfg::load_env_levels();
  loggers();
}

spdlog::logger& get(Target target) {
  return *loggers().by_target[static_cast<std::size_t>(target)];
}

}  // namespace vorna::logging
