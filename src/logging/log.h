#pragma once
// The bridge's log targets. Every record goes to standard error as
// "<UTC timestamp> <level> <target>: <message>"; the launcher keeps that stream, so the
// target names and message texts are part of the program's interface.
//
//   SPDLOG_LEVEL      level filter, "info" by default; per-target directives work too,
//                     e.g. "info,vorna_mumble_bridge::udp_voice=debug"
//   VORNA_LOG_STYLE   colour: "auto" (default: only on a terminal), "always" or "never"

#include <spdlog/logger.h>

namespace vorna::logging {

enum class Target { bridge, mumble_client, udp_voice, voice, persist };

// Reads the two variables above. Safe to skip (tests): loggers then use the defaults.
void init();

// The logger of one target; created on first use, lives for the whole process.
spdlog::logger& get(Target target);

}  // namespace vorna::logging
