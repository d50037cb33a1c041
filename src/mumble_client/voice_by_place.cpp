#include "mumble_client/voice_by_place.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/log.h"
#include "logging/log_texts.h"
#include "mumble_client/announcements.h"
#include "mumble_client/square_gossip.h"
#include "mumble_wire/control_builders.h"

namespace vorna::mumble_client {

namespace asio = boost::asio;

namespace {

constexpr auto tick = std::chrono::milliseconds(100);
constexpr int repeat_square_ticks = 40;   // the players near us hear our square every 4 s
constexpr int min_square_gap_ticks = 3;   // and at most every 300 ms (texts are rate-limited)
constexpr float hysteresis = 1.0f / 8;    // of a square
// Ours and the listener's hysteresis, plus the way a listener may have gone since its last
// announcement: a margin of three eighths of a square around our range.
constexpr float reach_margin = 3.0f / 8;

std::optional<std::int32_t> read_int32(std::string_view text) {
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The square index of a coordinate, kept within what 32 bits hold (far beyond any world).
std::int32_t index_of(float coordinate, float grid) {
  const double index = std::floor(static_cast<double>(coordinate) / grid);
  constexpr double low = std::numeric_limits<std::int32_t>::min(), high = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(index, low, high));
}

// Whether coordinate lies beyond square `index`, counting `margin` squares on each side as in.
bool outside(float coordinate, std::int32_t index, float grid, float margin) {
  // In double: index + 1 overflows 32 bits at the last square a far-off position is kept in.
  const double at = static_cast<double>(coordinate) / grid;
  const double first = index;
  return at < first - margin || at >= first + 1 + margin;
}

}  // namespace

std::optional<float> grid_from_welcome(std::string_view welcome_text) {
  const auto at = welcome_text.find(grid_marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = welcome_text.substr(at + grid_marker.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  float size = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), size);
  if (error != std::errc() || end == rest.data()) return std::nullopt;
  if (!std::isfinite(size) || size < min_grid_units || size > max_grid_units) return std::nullopt;
  return size;
}

RoutingChoice choose_routing(std::string_view welcome_text, std::optional<std::uint64_t> root_permissions) {
  RoutingChoice choice;
  const std::optional<float> grid = grid_from_welcome(welcome_text);
  if (!grid) return choice;
  choice.grid = *grid;
  if (root_permissions && (*root_permissions & whisper_permission) == 0) {
    choice.routing = state::VoiceRouting::refused;
    choice.refusal = "no permission to whisper";
  } else if (root_permissions && (*root_permissions & text_message_permission) == 0) {
    choice.routing = state::VoiceRouting::refused;
    choice.refusal = "no permission to write texts";
  } else {
    choice.routing = state::VoiceRouting::by_place;
  }
  return choice;
}

state::GridSquare SquareTracker::update(float x, float y) {
  if (!square_ || outside(x, square_->x, grid_, hysteresis) || outside(y, square_->y, grid_, hysteresis)) {
    square_ = state::GridSquare{index_of(x, grid_), index_of(y, grid_)};
  }
  return *square_;
}

std::int64_t squares_to_reach(float range, float grid) {
  const double squares = std::ceil(static_cast<double>(std::max(range, 0.0f)) / grid + reach_margin);
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(squares));
}

std::string square_announcement(state::GridSquare square) {
  return fmt::format("{}{},{}", square_prefix, square.x, square.y);
}

std::optional<state::GridSquare> read_square(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto x = read_int32(text.substr(0, comma));
  const auto y = read_int32(text.substr(comma + 1));
  if (!x || !y) return std::nullopt;
  return state::GridSquare{*x, *y};
}

bool PlaceRouting::refuse_texts_in(std::uint32_t channel) {
  return no_text_channels.with([channel](std::deque<std::uint32_t>& channels) {
    if (std::find(channels.begin(), channels.end(), channel) != channels.end()) return false;
    if (channels.size() >= max_no_text_channels) channels.pop_front();
    channels.push_back(channel);
    return true;
  });
}

void set_routing(PlaceRouting& routing, state::DiagCounters& diag, const RoutingChoice& choice,
                 logging::FloodGate* gate) {
  auto& log = logging::get(logging::Target::mumble_client);
  const bool by_place = choice.routing == state::VoiceRouting::by_place;
  // A server that sends its ServerSync again does not get the line again.
  const bool news = choice.routing != routing.routing.load() || (by_place && choice.grid != routing.grid.load());
  routing.grid.store(by_place ? choice.grid : 0.0f);
  routing.routing.store(choice.routing);
  if (!by_place) routing.repeat_to.set(std::nullopt);
  diag.place_grid_units.store(by_place ? choice.grid : 0.0f);
  diag.place_listeners.store(0);
  diag.voice_routing.store(choice.routing);
  if (by_place && news) {
    if (!gate || gate->admit("routing")) log.info(logging::texts::voice_by_place_on, choice.grid);
  } else if (choice.routing == state::VoiceRouting::refused && !routing.refusal_logged) {
    routing.refusal_logged = true;
    log.warn(logging::texts::voice_by_place_refused, choice.refusal);
  }
}

asio::awaitable<void> voice_by_place_task(std::shared_ptr<ControlQueue> queue, state::SessionShared shared,
                                          std::shared_ptr<PlaceRouting> routing) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<SquareTracker> tracker;
  float tracked_grid = 0;
  std::optional<state::GridSquare> announced;
  std::optional<SquareGossip> gossip;
  std::uint64_t squares_looked_at = 0;
  int ticks_since_announced = 0;
  std::optional<std::vector<std::uint32_t>> targeted;
  auto send = [&](mumble_wire::ControlMessage message) {
    return queue->async_send(boost::system::error_code{}, std::move(message), asio::as_tuple(asio::use_awaitable));
  };

  for (auto next_tick = std::chrono::steady_clock::now();; next_tick += tick) {
    timer.expires_at(next_tick);
    if (auto [cancelled] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); cancelled) co_return;
    ++ticks_since_announced;

    const float grid = routing->grid.load();
    const std::optional<state::ListenerPos> position = shared.position->listener();
    if (routing->routing.load() != state::VoiceRouting::by_place || grid <= 0 || !position) continue;
    if (!tracker || tracked_grid != grid) {
      tracker.emplace(grid);
      tracked_grid = grid;
      gossip.emplace(squares_to_reach(state::max_range_units, grid));
    }

    const state::GridSquare square = tracker->update(position->x, position->y);
    const state::CellId cell = shared.position->cell();
    const std::uint32_t self = routing->own_session.load();
    const std::deque<std::uint32_t> no_text_channels = routing->no_text_channels.get();
    const auto refused = [&no_text_channels](const state::Roster::SessionSquare& other) {
      return other.channel && std::find(no_text_channels.begin(), no_text_channels.end(), *other.channel) !=
                                  no_text_channels.end();
    };
    // Looked at again whenever something it depends on changed: our square, or a square of theirs
    // (a player who came near must hear ours at once), and every 4 s for the repeat.
    const bool repeat = ticks_since_announced >= repeat_square_ticks;
    const std::uint64_t squares_seen = shared.roster->squares_revision();
    const bool changed = announced != square || squares_seen != squares_looked_at;
    if (ticks_since_announced >= min_square_gap_ticks && (changed || repeat)) {
      squares_looked_at = squares_seen;
      const std::vector<state::Roster::SessionSquare> others = shared.roster->squares();
      const auto recipients = gossip->recipients(square, others, self, refused, repeat);
      if (!recipients || !recipients->empty() || repeat) {
        std::optional<mumble_wire::ControlMessage> message =
            announcement_message(square_announcement(square), !recipients, recipients);
        if (message) {
          if (auto [closed] = co_await send(std::move(*message)); closed) co_return;
        }
        gossip->sent(square, recipients, others);
        ticks_since_announced = 0;
      }
      announced = square;
    }
    // The repeats of our range and cell go to the players near us, but for those the server
    // won't let us write to.
    std::vector<std::uint32_t> near_us = shared.roster->sessions_near(
        cell, square, squares_to_reach(state::max_range_units, grid), max_target_sessions, self);
    for (const std::uint32_t channel : no_text_channels) {
      for (const std::uint32_t session : shared.roster->sessions_in(channel)) std::erase(near_us, session);
    }
    routing->repeat_to.set(std::move(near_us));

    // Whom our voice must reach from where we are now; the margins in squares_to_reach cover
    // the listeners' squares that are a little old.
    const std::vector<std::uint32_t> sessions = shared.roster->sessions_near(
        cell, square, squares_to_reach(shared.voice_range->get(), grid), max_target_sessions, self);
    if (sessions != targeted) {
      if (auto [closed] = co_await send(mumble_wire::make_voice_target(by_place_target, sessions)); closed) co_return;
      targeted = sessions;
    }
    shared.diag->place_listeners.store(static_cast<std::uint32_t>(targeted->size()));
  }
}

}  // namespace vorna::mumble_client
