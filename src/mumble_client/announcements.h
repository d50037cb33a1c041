#pragma once
// Bridges tell each other their voice range and their cell in ordinary text messages sent
// to the whole channel tree: "SDR:2100" and "CELL:<cell id>" (and "SQUARE:<x>,<y>" where the
// server has a voice grid, sent by voice_by_place.h). This module reads such texts,
// decides when our own values go out (a change at the next 1-s tick, an unchanged value
// every 4 s), and runs the two announcer tasks of a connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/guarded.h"
#include "mumble_client/session_queues.h"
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

// When each announcer sends; on_tick returns the text to send at this tick, if any.
class RangeAnnounceSchedule {
 public:
  RangeAnnounceSchedule();
  std::optional<std::string> on_tick(float range);

 private:
  float last_sent_;  // not-a-number at first, so the first tick always sends
  std::uint32_t ticks_ = 0;
};

class CellAnnounceSchedule {
 public:
  std::optional<std::string> on_tick(const std::string& cell);
  std::optional<std::string> on_tick(const state::CellId& cell) { return on_tick(cell.text()); }

 private:
  std::string last_sent_;
  std::uint32_t ticks_ = 0;
};

// Every second (the first tick at once), announce per schedule into the control writer
// queue; end when the queue is closed.
boost::asio::awaitable<void> range_announce_task(std::shared_ptr<ControlQueue> queue,
                                                 base::Shared<float> voice_range);
boost::asio::awaitable<void> cell_announce_task(std::shared_ptr<ControlQueue> queue,
                                                std::shared_ptr<const state::PlayerPosition> position);

}  // namespace vorna::mumble_client
