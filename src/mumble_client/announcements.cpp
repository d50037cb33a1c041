/*
 * Sorts received texts by their prefix into announcements and chat, and sends our own range and
 * cell. Each sending task is a coroutine that looks once a second: it reads the value as it is
 * now, a schedule decides whether a text is due, and the text becomes a control message for
 * everyone or for chosen recipients. A task ends when its queue send or its timer wait reports an
 * error.
 */
#include "mumble_client/announcements.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.h"
#include "mumble_client/voice_by_place.h"
#include "mumble_wire/control_builders.h"
#include "state/audio_settings.h"

namespace vorna::mumble_client {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t repeat_after_ticks = 3;  // an unchanged value goes out every 4th tick
constexpr auto announce_period = std::chrono::seconds(1);

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// A decimal number: optional sign, digits with an optional point, optional exponent.
std::optional<float> parse_decimal(std::string_view text) {
  // from_chars takes no leading plus, so it is dropped here; "+-5" would then pass as -5 and is
  // refused first.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12abc" stops at "a" and is refused, and empty text is an
  // error already.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// The prefix alone decides the kind: a known prefix with a bad value is an UnusableAnnouncement,
// never ChatText.
TextMessageKind classify_text_message(std::string_view text) {
  if (text.starts_with(range_prefix)) {
    const auto value = parse_decimal(trim(text.substr(range_prefix.size())));
    // from_chars also reads "inf" and "nan", hence the isfinite test; a finite value that is too
    // large is lowered to the maximum, not refused.
    if (!value || !std::isfinite(*value) || *value <= 0.0f) return UnusableAnnouncement{};
    return RangeAnnouncement{std::min(*value, state::max_range_units)};
  }
  if (text.starts_with(cell_prefix)) {
    const std::string_view cell = trim(text.substr(cell_prefix.size()));
    if (cell.empty()) return UnusableAnnouncement{};
    return CellAnnouncement{base::valid_utf8_prefix(cell, state::max_cell_bytes)};
  }
  if (text.starts_with(square_prefix)) {
    const auto square = read_square(trim(text.substr(square_prefix.size())));
    if (!square) return UnusableAnnouncement{};
    return SquareAnnouncement{*square};
  }
  return ChatText{};
}

std::optional<mumble_wire::ControlMessage> announcement_message(std::string text, bool news,
                                                                 const std::optional<std::vector<std::uint32_t>>& repeat_to) {
  // No recipient list means everyone, while an empty list means nobody and gives no message; news
  // ignores the list.
  if (news || !repeat_to) return mumble_wire::make_text_message(std::move(text));
  if (repeat_to->empty()) return std::nullopt;
  return mumble_wire::make_text_message(std::move(text), *repeat_to);
}

std::uint32_t range_for_announcement(float range) {
  if (std::isnan(range) || range <= 0.0f) return 0;
  // 4294967040 is the largest float below 2^32; converting anything above it, like a negative or
  // not-a-number, would be undefined. The cast drops the fraction: 12.9 gives 12.
  if (range > 4294967040.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(range);
}

RangeAnnounceSchedule::RangeAnnounceSchedule() : last_sent_(std::numeric_limits<float>::quiet_NaN()) {}

std::optional<std::string> RangeAnnounceSchedule::on_tick(float range) {
  ++ticks_;
  // With last_sent_ not-a-number the difference is too, and the comparison is false.
  const bool same = std::fabs(range - last_sent_) < 0.5f;
  if (ticks_ <= repeat_after_ticks && same) return std::nullopt;
  changed_ = !same;
  // Kept only when a text goes out, so slow drift adds up: after 10 was sent, 10.4 stays quiet and
  // 10.8 is news.
  last_sent_ = range;
  ticks_ = 0;
  return std::string(range_prefix) + std::to_string(range_for_announcement(range));
}

std::optional<std::string> CellAnnounceSchedule::on_tick(const std::string& cell) {
  ++ticks_;
  if (cell == last_sent_ && ticks_ <= repeat_after_ticks) return std::nullopt;
  // Must come before last_sent_ is overwritten, or no cell would ever count as changed.
  changed_ = cell != last_sent_;
  last_sent_ = cell;
  ticks_ = 0;
  return std::string(cell_prefix) + cell;
}

namespace {

// read() gives the value to announce, as it is now.
template <class Schedule, class Read>
asio::awaitable<void> announce_every_second(std::shared_ptr<ControlQueue> queue, Read read, RepeatRecipients repeat_to) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Schedule schedule;
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<mumble_wire::ControlMessage> message;
    if (auto text = schedule.on_tick(read())) {
      // changed() tells of the text on_tick just returned, so it is read after it. The recipients
      // are asked for at each due text, so they are current.
      message = announcement_message(std::move(*text), schedule.changed(), repeat_to ? repeat_to() : std::nullopt);
    }
    if (message) {
      // as_tuple hands the error back as a value instead of throwing it, so a closed queue ends
      // the task quietly.
      auto [closed] = co_await queue->async_send(boost::system::error_code{}, std::move(*message),
                                                 asio::as_tuple(asio::use_awaitable));
      if (closed) co_return;
    }
    // Counted from the last deadline, not from now, so the time spent sending doesn't shift the
    // beat. After a send that took 3 s, the overdue ticks follow at once, one after another.
    next_tick += announce_period;
    timer.expires_at(next_tick);
    auto [cancelled] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled) co_return;
  }
}

}  // namespace

asio::awaitable<void> range_announce_task(std::shared_ptr<ControlQueue> queue, base::Shared<float> voice_range,
                                          RepeatRecipients repeat_to) {
  return announce_every_second<RangeAnnounceSchedule>(std::move(queue), [voice_range] { return voice_range->get(); },
                                                      std::move(repeat_to));
}

asio::awaitable<void> cell_announce_task(std::shared_ptr<ControlQueue> queue,
                                         std::shared_ptr<const state::PlayerPosition> position,
                                         RepeatRecipients repeat_to) {
  // The lambda holds its own shared_ptr and lives in the coroutine's frame, so the position stays
  // alive after this function has returned.
  return announce_every_second<CellAnnounceSchedule>(std::move(queue), [position] { return position->cell(); },
                                                     std::move(repeat_to));
}

}  // namespace vorna::mumble_client
