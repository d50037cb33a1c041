/*
 * Turns the age of the last posted position into one link deactivation per silence. The loop tests
 * the age on each tick and keeps a flag, so a link already cleared is left alone until a fresh
 * position resets it.
 */
#include "app/watchdog.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.h"
#include "logging/log_texts.h"

namespace vorna::app {

namespace asio = boost::asio;

bool position_is_stale(const std::optional<state::Clock::time_point>& last_pos_at, state::Clock::time_point now,
                       std::uint64_t limit_ms) {
  if (!last_pos_at) return true;
  // Limits this large could overflow in the comparison below, so they are answered first.
  constexpr auto measurable_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(state::Clock::duration::max()).count());
  if (limit_ms >= measurable_ms) return false;
  return now - *last_pos_at > std::chrono::milliseconds(static_cast<std::int64_t>(limit_ms));
}

asio::awaitable<void> run_watchdog(std::uint64_t limit_ms, std::shared_ptr<state::PlayerPosition> position) {
  constexpr auto tick = std::chrono::milliseconds(500);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = state::Clock::now();
  bool cleared = false;
  for (;;) {
    const auto now = state::Clock::now();
    // A post made after now was read gives a negative age, which counts as fresh.
    const auto is_stale = [&](std::optional<state::Clock::time_point> posted_at) {
      return position_is_stale(posted_at, now, limit_ms);
    };
    if (!is_stale(position->posted_at())) {
      cleared = false;
    } else if (!cleared && position->deactivate_link_if(is_stale)) {
      // Asked again under the position's lock: a post that came meanwhile keeps the link.
      cleared = true;
      logging::get(logging::Target::bridge).info(logging::texts::positional_audio_cleared, limit_ms);
    }
    // Adds to the schedule, not to the current time, so a slow pass does not shift later ticks.
    next_tick += tick;
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace vorna::app
