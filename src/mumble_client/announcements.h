#pragma once
// Bridges tell each other their voice range and their cell in ordinary text messages sent
// to the whole channel tree: "SDR:2100" and "CELL:<cell id>" (and "SQUARE:<x>,<y>" where the
// server has a voice grid, sent by voice_by_place.h). This module reads such texts,
// decides when our own values go out (a change at the next 1-s tick, an unchanged value
// every 4 s), and runs the two announcer tasks of a connection. A change goes to everyone; on a
// server with a voice grid the repeats go only to the players near us, so a crowd's
// announcements grow with its size, not with the size squared.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/guarded.h"
#include "mumble_client/session_queues.h"
#include "mumble_wire/control_message.h"
#include "state/cell_id.h"
#include "state/grid_square.h"
#include "state/player_position.h"

namespace vorna::mumble_client {

inline constexpr std::string_view range_prefix = "SDR:";
inline constexpr std::string_view cell_prefix = "CELL:";

struct ChatText {};                 // no announcement prefix: someone wrote something
struct UnusableAnnouncement {};     // a prefix, but nothing usable after it: ignored silently
struct RangeAnnouncement {
  float range = 0;  // finite, > 0, at most 10000
};
struct CellAnnouncement {
  std::string cell;  // trimmed, never empty, valid UTF-8, at most state::max_cell_bytes (cut)
};
struct SquareAnnouncement {  // on a server with a voice grid (voice_by_place.h)
  state::GridSquare square;
};
using TextMessageKind =
    std::variant<ChatText, UnusableAnnouncement, RangeAnnouncement, CellAnnouncement, SquareAnnouncement>;

// Prefixes are matched byte for byte at the very start ("sdr:" or " SDR:" is chat). The text
// may be anything a peer sent: a cell is made valid UTF-8 and cut to state::max_cell_bytes
// (between two characters), so a peer's cell of megabytes costs what a long one does.
TextMessageKind classify_text_message(std::string_view text);

// Our range as the announcement's unsigned integer: truncated toward zero, 0 for negative
// or not-a-number, 4294967295 above what 32 bits hold.
std::uint32_t range_for_announcement(float range);

// When each announcer sends; on_tick returns the text to send at this tick, if any, and
// changed() says whether that text is news (the first one is) or the repeat of an unchanged value.
class RangeAnnounceSchedule {
 public:
  RangeAnnounceSchedule();
  std::optional<std::string> on_tick(float range);
  bool changed() const { return changed_; }

 private:
  float last_sent_;  // not-a-number at first, so the first tick always sends
  std::uint32_t ticks_ = 0;
  bool changed_ = false;
};

class CellAnnounceSchedule {
 public:
  std::optional<std::string> on_tick(const std::string& cell);
  std::optional<std::string> on_tick(const state::CellId& cell) { return on_tick(cell.text()); }
  bool changed() const { return changed_; }

 private:
  std::optional<std::string> last_sent_;
  std::uint32_t ticks_ = 0;
  bool changed_ = false;
};

// Who gets the repeat of an unchanged announcement: nothing for everyone on the server (the
// whole channel tree), else these sessions only (voice by place: the players near enough to
// care). News always goes to everyone.
using RepeatRecipients = std::function<std::optional<std::vector<std::uint32_t>>()>;

// Every second (the first tick at once), announce per schedule into the control writer
// queue; end when the queue is closed.
boost::asio::awaitable<void> range_announce_task(std::shared_ptr<ControlQueue> queue,
                                                 base::Shared<float> voice_range, RepeatRecipients repeat_to);
boost::asio::awaitable<void> cell_announce_task(std::shared_ptr<ControlQueue> queue,
                                                std::shared_ptr<const state::PlayerPosition> position,
                                                RepeatRecipients repeat_to);

// The text message for one announcement: to everyone when it is news or no list is given, to the
// listed sessions otherwise (none when the list is empty: nothing to send).
std::optional<mumble_wire::ControlMessage> announcement_message(std::string text, bool news,
                                                                 const std::optional<std::vector<std::uint32_t>>& repeat_to);

}  // namespace vorna::mumble_client
