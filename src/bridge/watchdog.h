#pragma once
// Clears positional audio in the local Mumble client once the game stops posting
// positions: Mumble would otherwise keep placing us where we last stood.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "bridge/bridge_state.h"

namespace vorna::bridge {

// Stale when no position ever arrived, or the last one is strictly older than the limit.
bool position_is_stale(const std::optional<Clock::time_point>& last_pos_at, Clock::time_point now,
                       std::chrono::milliseconds limit);

// Ticks every 500 ms (first tick at once) and deactivates Mumble Link once per stale period.
boost::asio::awaitable<void> run_watchdog(std::chrono::milliseconds limit,
                                          Shared<std::optional<Clock::time_point>> last_pos_at,
                                          Shared<talking_shm::MumbleLinkWriter> mumble_link);

}  // namespace vorna::bridge
