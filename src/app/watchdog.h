#pragma once
// Clears positional audio in the local Mumble client once the game stops posting
// positions: Mumble would otherwise keep placing us where we last stood.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "state/player_position.h"

namespace vorna::app {

// Stale when no position ever arrived, or the last one is strictly older than the limit.
// Any 64-bit limit works; one beyond what the clock can measure never goes stale.
bool position_is_stale(const std::optional<state::Clock::time_point>& last_pos_at, state::Clock::time_point now,
                       std::uint64_t limit_ms);

// Ticks every 500 ms (first tick at once) and deactivates Mumble Link once per stale period.
boost::asio::awaitable<void> run_watchdog(std::uint64_t limit_ms, std::shared_ptr<state::PlayerPosition> position);

}  // namespace vorna::app
