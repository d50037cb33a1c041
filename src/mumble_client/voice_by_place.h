#pragma once
// Voice by place: on a crowded server the Mumble server itself sends each player only the
// voices that player can hear. The server's operator turns it on by putting "vorna-grid:<size>"
// (a size in game units) in the welcome text. Every bridge then
//   - works out its square of that grid from the game's position (with some hysteresis, so a
//     player standing on an edge does not flip between two squares) and announces it to the
//     others as "SQUARE:<x>,<y>", at once when it changes and every 4 s;
//   - keeps one VoiceTarget on the server listing the sessions whose announced square lies
//     within its voice range (plus margins for the hysteresis and for announcements on their
//     way) and not in another cell, and sends its voice to that target instead of the channel.
// Whoever is near enough to hear us is within the list before and after either of us crosses
// an edge, so the voice never breaks there; nobody farther receives a packet of it.
// Our square goes only to the players who need it (square_gossip.h); a change of range or cell
// is news for everyone on the server, their repeats go only to the players near us, so the
// announcements of a crowd that keeps its density cost the server in proportion to its size,
// not to the size squared.
//
// Nothing changes for a listener: whispered voice is mixed like any other. A server without the
// marker, or one that does not let us whisper or write texts, keeps today's routing (everyone
// in the channel receives our voice), said in one log line.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/guarded.h"
#include "logging/flood_gate.h"
#include "mumble_client/session_queues.h"
#include "state/bridge_state.h"
#include "state/grid_square.h"

namespace vorna::mumble_client {

inline constexpr std::string_view grid_marker = "vorna-grid:";
inline constexpr std::string_view square_prefix = "SQUARE:";
// A grid finer than a voice range would only multiply announcements; one coarser than a whole
// world is no grid. Markers outside these bounds are ignored.
inline constexpr float min_grid_units = 100.0f;
inline constexpr float max_grid_units = 1.0e6f;
// The VoiceTarget id our voice goes to when it goes by place (header target 1).
inline constexpr std::uint8_t by_place_target = 1;
// The most sessions one VoiceTarget lists: the mix has far fewer places anyway.
inline constexpr std::size_t max_target_sessions = 512;
// Channels kept as refusing our texts; a user can make new ones only so fast.
inline constexpr std::size_t max_no_text_channels = 64;
inline constexpr std::uint32_t root_channel = 0;

// The size after the first "vorna-grid:" in the welcome text, when it is a number within bounds.
std::optional<float> grid_from_welcome(std::string_view welcome_text);

// The permission bits of the server's ACLs that voice by place needs in the root channel.
inline constexpr std::uint64_t whisper_permission = 0x100;
inline constexpr std::uint64_t text_message_permission = 0x200;

// What a connection does after ServerSync: its welcome text and (when the server sends them) our
// permissions in the root channel. Everyone when there is no marker; refused, with why, when the
// permissions lack whispering or texts.
struct RoutingChoice {
  state::VoiceRouting routing = state::VoiceRouting::everyone;
  float grid = 0;
  std::string refusal;
};
RoutingChoice choose_routing(std::string_view welcome_text, std::optional<std::uint64_t> root_permissions);

// Our square, moved only once the position is more than an eighth of a square beyond its edge.
class SquareTracker {
 public:
  explicit SquareTracker(float grid) : grid_(grid) {}
  state::GridSquare update(float x, float y);

 private:
  float grid_;
  std::optional<state::GridSquare> square_;
};

// How many squares away a listener may sit and still need our voice: the range, the hysteresis
// of both squares and a margin for a square announcement still on its way.
std::int64_t squares_to_reach(float range, float grid);

// "SQUARE:<x>,<y>" and its reading (x and y integers that fit 32 bits, nothing else).
std::string square_announcement(state::GridSquare square);
std::optional<state::GridSquare> read_square(std::string_view text_after_prefix);

// One connection's routing, shared by its message handling (which decides), its routing task
// and its voice sender (which reads the header target).
struct PlaceRouting {
  std::atomic<state::VoiceRouting> routing{state::VoiceRouting::everyone};
  std::atomic<float> grid{0};
  std::atomic<std::uint32_t> own_session{0};
  // While by place: whom the repeats of our unchanged announcements go to (announcements.h),
  // the players whose squares the longest range anyone may have reaches from ours.
  base::Guarded<std::optional<std::vector<std::uint32_t>>> repeat_to;
  // Channels where the server refused our texts. A list of recipients with one user there makes
  // the server drop the whole text, so their users are left out of our lists (a user may make
  // such a channel for herself; it must not cost everyone else our announcements).
  base::Guarded<std::deque<std::uint32_t>> no_text_channels;
  bool refusal_logged = false;  // the connection's strand only

  // Remembers a channel that refused our texts (the newest max_no_text_channels); false when it
  // was known already.
  bool refuse_texts_in(std::uint32_t channel);

  // The header target of our voice: by place it never goes to the channel (0), not even before
  // the first VoiceTarget is set.
  std::uint8_t voice_target() const {
    return routing.load() == state::VoiceRouting::by_place ? by_place_target : std::uint8_t{0};
  }
};

// Sets the connection's routing (everyone, by place or refused) and mirrors it in the
// diagnostics; logs the change unless it is to everyone, through `gate` when one is given (the
// server decides how often its ServerSync changes the grid).
void set_routing(PlaceRouting& routing, state::DiagCounters& diag, const RoutingChoice& choice,
                 logging::FloodGate* gate = nullptr);

// While the routing is by place, every 100 ms: our square (announced when it changes and every
// 4 s, to whom square_gossip.h says), the VoiceTarget (sent when its list changes) and the list
// the repeats of announcements go to. Ends when the control queue closes.
boost::asio::awaitable<void> voice_by_place_task(std::shared_ptr<ControlQueue> queue, state::SessionShared shared,
                                                 std::shared_ptr<PlaceRouting> routing);

}  // namespace vorna::mumble_client
