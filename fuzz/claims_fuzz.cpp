// links: vorna_mumble_client vorna_state vorna_base vorna_logging
// What other players claim, and what the server and the API say about them, on one roster:
// user names and renames (from a small alphabet, raw bytes, and names of kilobytes that the
// 1 KiB cut must split between two characters), certificate hashes, channels, leaves, "SDR:",
// "CELL:" and "SQUARE:" texts, the API's ranges and volumes, a restored players.json, our own
// reconnects and the server's lists, its welcome text, refusals, and the square gossip and voice
// targets that run on what the roster holds. The input is a script of such steps, each handled
// the way the session and the API hand it over; a crowd step fills the server to its cap.
//
// Checks, after every step (every few when the roster is crowded) and at the end:
// - the roster names exactly the sessions the server named, at most 4096; every name is valid
//   UTF-8 of at most 1 KiB; speaker() knows a session iff it is named;
// - ranges are finite, > 0 and at most 10000, and those of absent names number at most 256;
// - cells are kept only for connected names, but between our reconnect and the server's new list
//   (then for the names that were connected too); a newcomer to a name nobody holds has no cell
//   and no square of a predecessor;
// - at most 1000 volumes are kept, none of them the default, each within [0, 2], under valid
//   certificate hashes; none is ever dropped to make room; a refused volume means the book is
//   full; a volume set is the one read back;
// - squares are those of named sessions, with the channel the server said, and a channel's
//   users are those the server put there;
// - neither the squares nor the volumes change without their revision moving (the voice-by-place
//   tick and the players.json saver look again only then);
// - our square goes, once anyone heard it, to a sorted list of sessions that announced a square,
//   never us nor a channel that refuses our texts, always to those who never heard it, with the
//   repeat to everyone near; right after it went out nobody who just heard it needs it again;
// - the voice target lists exactly the sessions near enough and not in another cell (the
//   nearest ones when it is full);
// - a text announcement reads back as finite ranges within (0, 10000], cells of valid UTF-8
//   within 1 KiB, and squares as written; the grid from a welcome text is within its bounds, and
//   our square follows the position within an eighth of a square;
// - and nothing on the way is undefined behaviour (the sanitizer stops the run).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/utf8.h"
#include "logging/log.h"
#include "mumble_client/announcements.h"
#include "mumble_client/square_gossip.h"
#include "mumble_client/voice_by_place.h"
#include "persist/player_volumes.h"
#include "state/bridge_state.h"
#include "state/roster.h"
#include "state/volume_book.h"

using namespace vorna;
using mumble_client::SquareGossip;
using state::GridSquare;
using state::PlayerVolume;
using state::Roster;

namespace {

// Says which check failed, so that a crash names the promise it broke.
void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "claims_fuzz.cpp:%d: check failed\n", line);
  std::abort();
}

// ---- The script -------------------------------------------------------------------------------

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
  std::uint64_t u64() { return static_cast<std::uint64_t>(u32()) << 32 | u32(); }
  float raw_float() {
    const std::uint32_t bits = u32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  std::string take(std::size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_) + at_, n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = base::utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool is_lower_hex(std::string_view text) {
  if (text.empty() || text.size() > persist::max_certificate_hash_digits) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A few bytes of the script repeated to `length`: kilobytes of text from a short input.
std::string repeated(Script& script, std::size_t length) {
  std::string pattern = script.take(script.byte() % 6 + 1);
  if (pattern.empty()) pattern = "\xC3\xA9";  // é
  std::string out;
  out.reserve(length);
  while (out.size() < length) out.append(pattern, 0, std::min(pattern.size(), length - out.size()));
  return out;
}

// Names that collide: cases, a trailing blank, multibyte ones, malformed ones (a bad lead byte,
// a cut sequence, a surrogate, beyond U+10FFFF, an overlong form), and the crowd's own.
constexpr std::array<std::string_view, 22> kNames = {
    "Alice", "Bob", "Carol", "alice", "Bob ", "\xCE\xA9mega", "\xE5\x90\x8D\xE5\x89\x8D", "",
    "\xFF\xFE", "Dave\xC3", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\xAF", "unknown",
    "u1", "u7", "crowd0", "crowd1", "gone3", "v5", "r2", "saved4"};

// A name as a server may send it: anything.
std::string any_name(Script& script) {
  const std::uint8_t b = script.byte();
  if (b < 0x80) return std::string(kNames[b % kNames.size()]);
  if (b < 0xC0) return script.take(script.byte() % 48);
  if (b < 0xF0) return std::string(kNames[b % kNames.size()]) + script.take(script.byte() % 8);
  // Past the cut, shifted by up to 15 bytes so that the cut lands anywhere within a character.
  std::string name(b & 0x0F, 'x');
  name += repeated(script, 1000 + static_cast<std::size_t>(script.byte()) * 12);
  return name;
}

// A name as the API hands it over: JSON text is valid UTF-8; the API refuses one over 1 KiB,
// the roster cuts it anyway, so those come too.
std::string api_name(Script& script) { return base::valid_utf8(any_name(script)); }

constexpr std::array<std::string_view, 5> kHashes = {
    "da39a3ee5e6b4b0d3255bfef95601890afd80709", "0123456789abcdef0123456789abcdef01234567",
    "ffffffffffffffffffffffffffffffffffffffff", "a", "00"};

// A certificate's hash as the server reports it: valid in either case, one digit, exactly the
// longest, one too long, not hex, or anything.
std::string any_hash(Script& script) {
  const std::uint8_t b = script.byte();
  const std::string_view known = kHashes[(b >> 3) % kHashes.size()];
  switch (b & 7) {
    case 0: return std::string(known);
    case 1: {
      std::string upper(known);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      return upper;
    }
    case 2: {
      constexpr std::array<std::string_view, 5> bad = {"", "xyz", "12 34", "0x12",
                                                       "da39a3ee5e6b4b0d3255bfef95601890afd8070g"};
      return std::string(bad[(b >> 3) % bad.size()]);
    }
    case 3: return std::string(persist::max_certificate_hash_digits + 1 + script.byte(), 'e');
    case 4: return std::string(persist::max_certificate_hash_digits, (b & 0x08) ? 'F' : '7');
    case 5: return script.take(script.byte() % 64);
    case 6: {
      // One of 256 people.
      static constexpr char digits[] = "0123456789abcdef";
      const std::uint8_t who = script.byte();
      std::string hash;
      for (int i = 0; i < 20; ++i) {
        hash += digits[who >> 4];
        hash += digits[who & 15];
      }
      return hash;
    }
    default: return std::string(known) + " ";
  }
}

constexpr std::array<std::string_view, 5> kCells = {"unknown", "Whiterun", "Riverwood", "Tamriel", ""};

// ---- The rig ----------------------------------------------------------------------------------

constexpr std::size_t kMaxSteps = 2000;
constexpr std::size_t kMaxCrowdWork = 8000;  // users, ranges and volumes the crowd steps add
constexpr std::uint32_t kCrowdBase = 1000;
constexpr std::uint32_t kCrowdSpan = 4400;  // more than the roster tracks

class Rig {
 public:
  Rig() = default;

  bool exhausted() const { return steps_ >= kMaxSteps || crowd_work_ >= kMaxCrowdWork; }

  void step(Script& script) {
    ++steps_;
    switch (script.byte() % 15) {
      case 0:
      case 1: user_state(script); break;
      case 2: user_remove(pick_session(script)); break;
      case 3:
      case 4: text_message(script); break;
      case 5: set_range(script); break;
      case 6: set_volume(script); break;
      case 7: restore_volumes(script); break;
      case 8: new_connection(); break;
      case 9: server_sync(script); break;
      case 10: permission_denied(script); break;
      case 11: crowd(script); break;
      case 12:
      case 13: tick(script); break;
      default: break;  // only the checks below
    }
    // The whole roster is looked at less often when it is crowded (a crowd, a full volume book),
    // so that a story of 2000 steps among 4096 users stays short.
    if (steps_ % (1 + (names_.size() + volumes_seen_) / 8) == 0) check_all();
  }

  void check_all();

 private:
  std::uint32_t pick_session(Script& script) {
    const std::uint8_t b = script.byte();
    if (b < 0xC0) return b % 12 + 1;
    if (b < 0xE0) return kCrowdBase + script.u16() % kCrowdSpan;
    if (b < 0xF0) return routing_->own_session.load();
    constexpr std::array<std::uint32_t, 3> special = {0, 0x7FFFFFFF, 0xFFFFFFFF};
    return special[b % special.size()];
  }

  // ---- The model: what the server said ----

  void forget_session(std::uint32_t session) {
    const auto named = names_.find(session);
    if (named == names_.end()) return;
    if (--holders_[named->second] == 0) holders_.erase(named->second);
    names_.erase(named);
    channels_.erase(session);
  }

  // Whether a name may still carry a cell or square from before: only one that was connected
  // when we reconnected, until the server has listed its users.
  bool may_carry_facts(const std::string& name) const {
    return holders_.contains(name) || (awaiting_list_ && at_reconnect_.contains(name));
  }

  bool has_square(std::uint32_t session) const {
    const auto squares = roster_.squares();
    return std::any_of(squares.begin(), squares.end(), [session](const auto& s) { return s.session == session; });
  }

  // ---- The server's messages, as the session handles them ----

  void user_state(Script& script) {
    const std::uint32_t session = pick_session(script);
    const std::uint8_t flags = script.byte();
    if (flags & 1) name_user(session, any_name(script));
    if (flags & 2) {
      const bool named = roster_.set_certificate(session, any_hash(script));
      check(!named || names_.contains(session));
    }
    if (flags & 4) {
      const std::uint32_t channel = (flags & 8) ? script.u32() : script.byte() % 8;
      roster_.set_channel(session, channel);
      if (names_.contains(session)) channels_[session] = channel;
    }
    check(roster_.speaker(session).known == names_.contains(session));
  }

  void name_user(std::uint32_t session, std::string_view sent) {
    const std::string name = base::valid_utf8_prefix(sent, state::max_name_bytes);
    const auto before = names_.find(session);
    const bool known = before != names_.end();
    const bool renamed = !known || before->second != name;
    const bool inherits = may_carry_facts(name);
    const bool tracked = roster_.set_name(session, name);
    check(tracked == (known || names_.size() < state::max_users));
    if (!tracked) return;
    if (renamed) {
      // A rename keeps the session, and with it the channel.
      if (known && --holders_[before->second] == 0) holders_.erase(before->second);
      names_[session] = name;
      ++holders_[name];
    }
    // Where the last holder of a name was is theirs: the newcomer starts with nothing.
    if (renamed && !inherits) {
      check(!roster_.speaker(session).cell);
      if (names_.size() <= 256) check(!has_square(session));
    }
  }

  void user_remove(std::uint32_t session) {
    roster_.remove_user(session);
    forget_session(session);
    check(!roster_.speaker(session).known);
  }

  std::string announcement_text(Script& script, std::optional<GridSquare>& written) {
    constexpr std::array<std::string_view, 8> prefixes = {"SDR:", "CELL:", "SQUARE:", "",
                                                          "sdr:", " SDR:", "SQUARE:", "CELL:"};
    const std::uint8_t p = script.byte() % prefixes.size();
    std::string text(prefixes[p]);
    const std::uint8_t choice = script.byte();
    if (choice < 0x60) {
      constexpr std::array<std::string_view, 16> ranges = {
          "2100", "0", "-1", "nan", "inf", "1e39", "10000.5", "+5", " 7 ", "+-3", "1e-45", "0x1p3", "3.", "  .5e1\n",
          "-0", "340282346638528859811704183484516925440"};
      constexpr std::array<std::string_view, 8> cells = {"Whiterun", "unknown", "  ", "\t Riverwood \n",
                                                         "\xCE\xA9" "cell", "\xFF\xFF", "Tamriel", ""};
      constexpr std::array<std::string_view, 12> squares = {
          "0,0", "1,-1", "2147483647,-2147483648", "2147483648,0", " 3 , 4", "3,4,5",
          "-0,+1", ",", "1,", "-3,2 ", "0x1,2", "5,5"};
      if (p == 1 || p == 7) {
        text += cells[choice % cells.size()];
      } else if (p == 2 || p == 6) {
        text += squares[choice % squares.size()];
      } else {
        text += ranges[choice % ranges.size()];
      }
    } else if (choice < 0xA0) {
      // A square as a bridge writes it, near the others so that they meet.
      const GridSquare square{static_cast<std::int8_t>(script.byte()) / 8, static_cast<std::int8_t>(script.byte()) / 8};
      written = square;
      return mumble_client::square_announcement(square);
    } else if (choice < 0xE0) {
      text += script.take(script.byte() % 64);
    } else {
      text += repeated(script, 600 + static_cast<std::size_t>(script.byte()) * 14);
    }
    return text;
  }

  void text_message(Script& script) {
    const std::uint32_t actor = pick_session(script);
    std::optional<GridSquare> written;
    const std::string message = announcement_text(script, written);
    const mumble_client::TextMessageKind kind = mumble_client::classify_text_message(message);
    const bool named = names_.contains(actor);

    if (const auto* range = std::get_if<mumble_client::RangeAnnouncement>(&kind)) {
      check(message.starts_with(mumble_client::range_prefix));
      check(std::isfinite(range->range) && range->range > 0.0f && range->range <= state::max_range_units);
      check(roster_.announce_range(actor, range->range) == named);
      if (named) check(roster_.speaker(actor).range == range->range);
    } else if (const auto* cell = std::get_if<mumble_client::CellAnnouncement>(&kind)) {
      check(message.starts_with(mumble_client::cell_prefix));
      check(!cell->cell.empty() && cell->cell.size() <= state::max_cell_bytes && is_utf8(cell->cell));
      check(roster_.announce_cell(actor, state::CellId(cell->cell)) == named);
      if (named) check(roster_.speaker(actor).cell == state::cell_key(cell->cell));
    } else if (const auto* square = std::get_if<mumble_client::SquareAnnouncement>(&kind)) {
      check(message.starts_with(mumble_client::square_prefix));
      if (written) check(square->square == *written);
      check(roster_.announce_square(actor, square->square) == named);
      if (named && names_.size() <= 256) {
        const auto squares = roster_.squares();
        check(std::any_of(squares.begin(), squares.end(), [&](const Roster::SessionSquare& s) {
          return s.session == actor && s.square == square->square;
        }));
      }
    } else if (std::holds_alternative<mumble_client::ChatText>(kind)) {
      check(!message.starts_with(mumble_client::range_prefix) && !message.starts_with(mumble_client::cell_prefix) &&
            !message.starts_with(mumble_client::square_prefix));
    }
    // A square as a bridge writes it always reads back.
    check(!written || std::holds_alternative<mumble_client::SquareAnnouncement>(kind));
  }

  void new_connection() {
    roster_.new_connection();
    // A connection that ends before the server's list leaves what it kept waiting for the next.
    if (!awaiting_list_) at_reconnect_.clear();
    for (const auto& [name, count] : holders_) at_reconnect_.insert(name);
    awaiting_list_ = true;
    routing_ = std::make_unique<mumble_client::PlaceRouting>();
    tracker_.reset();
    tracked_grid_ = 0;
    gossip_.reset();
    heard_ours_.clear();
    told_anyone_ = false;
    names_.clear();
    holders_.clear();
    channels_.clear();
    check(roster_.names().empty());
  }

  void server_sync(Script& script) {
    const std::uint8_t flags = script.byte();
    if (flags & 1) routing_->own_session.store(pick_session(script));
    std::string welcome;
    const std::uint8_t form = script.byte();
    if (form < 0xC0) {
      constexpr std::array<std::string_view, 14> texts = {
          "", "Welcome to the town! <!-- vorna-grid:4000 -->", "vorna-grid:  250.5", "vorna-grid:99",
          "vorna-grid:1e6", "vorna-grid:1000001", "vorna-grid:nan", "vorna-grid:inf", "vorna-grid:-4000",
          "vorna-grid:", "x vorna-grid:400 vorna-grid:50", "vorna-grid:100", "vorna-grid:4000abc",
          "vorna-grid:0x200"};
      welcome = texts[form % texts.size()];
    } else {
      welcome = script.take(script.byte() % 48);
    }
    std::optional<std::uint64_t> permissions;
    if (flags & 2) {
      constexpr std::array<std::uint64_t, 5> known = {0x300, 0x100, 0x200, 0, 0xFFFFFFFFFFFFFFFF};
      permissions = (flags & 4) ? script.u64() : known[script.byte() % known.size()];
    }

    const std::optional<float> grid = mumble_client::grid_from_welcome(welcome);
    if (grid) check(std::isfinite(*grid) && *grid >= mumble_client::min_grid_units && *grid <= mumble_client::max_grid_units);
    const mumble_client::RoutingChoice choice = mumble_client::choose_routing(welcome, permissions);
    if (!grid) {
      check(choice.routing == state::VoiceRouting::everyone);
    } else {
      check(choice.grid == *grid);
      const bool allowed = !permissions || ((*permissions & mumble_client::whisper_permission) &&
                                            (*permissions & mumble_client::text_message_permission));
      check((choice.routing == state::VoiceRouting::by_place) == allowed);
      check(allowed || (choice.routing == state::VoiceRouting::refused && !choice.refusal.empty()));
    }
    mumble_client::set_routing(*routing_, diag_, choice);
    roster_.users_listed();
    awaiting_list_ = false;
    at_reconnect_.clear();
  }

  // As the session handles a PermissionDenied.
  void permission_denied(Script& script) {
    const std::uint8_t flags = script.byte();
    constexpr std::array<std::uint64_t, 5> known = {0x100, 0x200, 0x300, 0x1, 0x400};
    const std::uint64_t permission = (flags & 2) ? script.u32() : known[script.byte() % known.size()];
    const bool has_channel = flags & 4;
    const std::uint32_t channel = (flags & 8) ? script.u32() : script.byte() % 8;
    const bool ours = (flags & 1) && (permission & (mumble_client::whisper_permission |
                                                    mumble_client::text_message_permission)) != 0;
    if (!ours || routing_->routing.load() != state::VoiceRouting::by_place) return;
    if (has_channel && channel != mumble_client::root_channel) {
      if (permission & mumble_client::text_message_permission) routing_->refuse_texts_in(channel);
      return;
    }
    mumble_client::set_routing(*routing_, diag_, {state::VoiceRouting::refused, 0, "denied"});
  }

  // ---- The API, as its handlers call the roster ----

  static std::optional<float> pick_range(Script& script) {
    const std::uint8_t b = script.byte();
    constexpr std::array<float, 9> known = {2100.0f, 0.5f, 10000.0f, 20000.0f, 1e-45f, 0.0f, -1.0f,
                                            INFINITY, NAN};
    const float range = b < 0xC0 ? known[b % known.size()] : script.raw_float();
    // The API's own check: positive and finite, at most the longest range.
    if (!std::isfinite(range) || !(range > 0.0f)) return std::nullopt;
    return std::min(range, state::max_range_units);
  }

  static std::string fitted(std::string name) {
    return name.size() <= state::max_name_bytes ? name : base::valid_utf8_prefix(name, state::max_name_bytes);
  }

  void set_range(Script& script) {
    const std::string name = api_name(script);
    const std::optional<float> range = pick_range(script);
    if (!range || name.empty()) return;
    roster_.set_range(name, *range);
    if (names_.size() <= 256) {
      const auto ranges = roster_.ranges();
      const auto kept = ranges.find(fitted(name));
      check(kept != ranges.end() && kept->second == *range);
    }
  }

  void set_volume(Script& script) {
    const std::string name = api_name(script);
    const std::uint8_t flags = script.byte();
    std::optional<float> volume;
    if (flags & 1) {
      constexpr std::array<float, 8> known = {0.0f, 0.4f, 1.0f, 2.0f, 3.0f, -1.0f, 1.0000001f, 0.99999994f};
      const std::uint8_t b = script.byte();
      const float v = b < 0xC0 ? known[b % known.size()] : script.raw_float();
      if (!std::isnan(v)) volume = v;  // JSON has no not-a-number
    }
    if (name.empty()) return;
    set_volume_as_api(name, volume, (flags & 2) ? std::optional<bool>((flags & 4) != 0) : std::nullopt);
  }

  bool set_volume_as_api(const std::string& name, std::optional<float> volume, std::optional<bool> muted) {
    const PlayerVolume before = roster_.volume_of(name);
    PlayerVolume wanted = before;
    if (volume) wanted.volume = std::clamp(*volume, 0.0f, PlayerVolume::max_volume);
    if (muted) wanted.muted = *muted;
    volume_ops_ = true;
    if (roster_.set_volume(name, wanted)) {
      check(roster_.volume_of(name) == wanted);
      return true;
    }
    // Refused only when the book is full, and then nothing changed.
    check(!wanted.is_default());
    check(volumes_kept() == state::max_player_volumes);
    check(roster_.volume_of(name) == before);
    return false;
  }

  std::size_t volumes_kept() const {
    const auto saved = roster_.saved_volumes();
    return saved.by_name.size() + saved.by_certificate.size();
  }

  static PlayerVolume saved_volume(Script& script) {
    // As players.json is read: any finite number, clamped.
    const std::uint8_t b = script.byte();
    constexpr std::array<double, 6> known = {0.5, 1.0, 2.0, 7.0, -3.0, 1.00000001};
    const double value = b < 0xC0 ? known[b % known.size()] : static_cast<double>(script.byte()) / 100.0;
    return {static_cast<float>(std::clamp(value, 0.0, 2.0)), (b & 0x20) != 0};
  }

  void restore_volumes(Script& script) {
    Roster::SavedVolumes saved;
    const std::uint8_t flags = script.byte();
    if ((flags & 0x41) == 0x41) {
      // A full file, and more.
      const std::size_t count = 900 + script.byte();
      crowd_work_ += count;
      for (std::size_t i = 0; i < count; ++i) saved.by_name.emplace("saved" + std::to_string(i), PlayerVolume{0.5f, false});
    }
    for (int i = script.byte() % 8; i > 0; --i) saved.by_name.emplace(api_name(script), saved_volume(script));
    for (int i = script.byte() % 8; i > 0; --i) {
      std::string hash = any_hash(script);
      state::VolumeBook::Person person{api_name(script), saved_volume(script)};
      saved.by_certificate.emplace(std::move(hash), std::move(person));
    }
    roster_.restore_volumes(saved);
    volume_ops_ = true;
    check(volumes_kept() <= state::max_player_volumes);
  }

  // ---- Crowds ----

  void crowd(Script& script) {
    const std::uint8_t mode = script.byte();
    // A crowd of a few dozen, or (rarer, dearer) one beyond what the roster tracks.
    const std::uint8_t size = script.byte();
    const std::size_t count = (mode & 0x80) ? static_cast<std::size_t>(size) * 18 + 1 : size % 48 + 1;
    crowd_work_ += count;
    switch ((mode & 0x0F) % 6) {
      case 0:  // users join: each a name of their own or one of four, some showing a certificate
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint32_t session = kCrowdBase + static_cast<std::uint32_t>(i);
          name_user(session, (mode & 0x10) ? "crowd" + std::to_string(i % 4) : "u" + std::to_string(i));
          if (mode & 0x20) roster_.set_certificate(session, std::to_string(100000 + i % 500));
          roster_.set_channel(session, static_cast<std::uint32_t>(i % 5));
          if (names_.contains(session)) channels_[session] = static_cast<std::uint32_t>(i % 5);
        }
        break;
      case 1:  // they leave (every other one, or all)
        for (std::size_t i = 0; i < count; i += (mode & 0x10) ? 2 : 1) {
          user_remove(kCrowdBase + static_cast<std::uint32_t>(i));
        }
        break;
      case 2:  // they announce where they are
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint32_t session = kCrowdBase + static_cast<std::uint32_t>(i);
          const GridSquare square{static_cast<std::int32_t>(i % 7) - 3, static_cast<std::int32_t>(i / 7 % 9) - 4};
          roster_.announce_square(session, square);
          if (mode & 0x10) roster_.announce_cell(session, state::CellId(std::string(kCells[i % 4])));
          if (mode & 0x20) roster_.announce_range(session, static_cast<float>(100 + i));
        }
        break;
      case 3:  // the game sets ranges for names nobody has (past the 256 it keeps, and again)
        for (std::size_t i = 0; i < std::min<std::size_t>(count, 700); ++i) roster_.set_range("gone" + std::to_string(i), 50.0f + static_cast<float>(i));
        break;
      case 4: {  // the player turns down many names
        // Each call looks for the name among the connected users: in a crowd, a few will do
        // (the book is filled before the crowd comes).
        const std::size_t calls = std::min<std::size_t>(count, names_.size() > 256 ? 64 : 1100);
        for (std::size_t i = 0; i < calls; ++i) {
          if (!set_volume_as_api("v" + std::to_string(i), 0.25f, std::nullopt)) break;  // the book is full
        }
        break;
      }
      default:  // they rename, leaving their old names (and what those announced) behind
        // (Past the 256 absent names kept, each rename makes the roster look through all the
        // names it keeps for the oldest: a few hundred show that.)
        for (std::size_t i = 0; i < std::min<std::size_t>(count, 600); ++i) {
          const std::uint32_t session = kCrowdBase + static_cast<std::uint32_t>(i);
          if (names_.contains(session)) name_user(session, "r" + std::to_string(i + mode));
        }
        break;
    }
  }

  // ---- Voice by place, as its 100-ms tick runs ----

  void tick(Script& script) {
    const std::uint8_t flags = script.byte();
    if (flags & 1) {
      const std::uint8_t form = script.byte();
      if (form < 0xC0) {
        const auto far = [&] { return static_cast<float>(static_cast<std::int16_t>(script.u16())) * 16.0f; };
        const float x = far(), y = far();
        position_ = {x, y};
      } else {
        // The API refuses positions that are not finite.
        const float x = script.raw_float(), y = script.raw_float();
        if (std::isfinite(x) && std::isfinite(y)) position_ = {x, y};
      }
    }
    if (flags & 2) cell_ = state::CellId(std::string(kCells[script.byte() % kCells.size()]));
    const float grid = routing_->grid.load();
    if (routing_->routing.load() != state::VoiceRouting::by_place || grid <= 0 || !position_) return;
    if (!tracker_ || tracked_grid_ != grid) {
      tracker_.emplace(grid);
      tracked_grid_ = grid;
      reach_ = mumble_client::squares_to_reach(state::max_range_units, grid);
      gossip_.emplace(reach_);
      heard_ours_.clear();
      told_anyone_ = false;
    }
    const GridSquare square = tracker_->update(position_->first, position_->second);
    check_square_follows(square, grid);
    if (flags & 0x0C) gossip(square, (flags & 8) != 0);
    if (flags & 0x10) voice_target(script, square, grid);
  }

  void check_square_follows(GridSquare square, float grid) const {
    // Within an eighth of a square of it (where float arithmetic on the index is exact).
    const auto within = [grid](float coordinate, std::int32_t index) {
      if (std::llabs(std::int64_t{index}) >= (1 << 20)) return true;
      const double at = static_cast<double>(coordinate) / grid;
      return at >= index - 0.125 && at < index + 1.125;
    };
    check(within(position_->first, square.x) && within(position_->second, square.y));
  }

  static bool refuses_texts(const std::deque<std::uint32_t>& channels, const Roster::SessionSquare& other) {
    return other.channel && std::find(channels.begin(), channels.end(), *other.channel) != channels.end();
  }

  void gossip(GridSquare ours, bool repeat) {
    const std::uint32_t self = routing_->own_session.load();
    const std::vector<Roster::SessionSquare> others = roster_.squares();
    const std::deque<std::uint32_t> refusing = routing_->no_text_channels.get();
    const auto left_out = [&refusing](const Roster::SessionSquare& other) { return refuses_texts(refusing, other); };
    const auto recipients = gossip_->recipients(ours, others, self, left_out, repeat);
    check(recipients.has_value() == told_anyone_);
    if (recipients) {
      check(std::adjacent_find(recipients->begin(), recipients->end(), std::greater_equal<>()) == recipients->end());
      std::set<std::uint32_t> chosen(recipients->begin(), recipients->end());
      for (const std::uint32_t session : *recipients) {
        check(session != self);
        const auto other = std::find_if(others.begin(), others.end(), [session](const auto& o) { return o.session == session; });
        check(other != others.end() && !left_out(*other));
      }
      for (const auto& other : others) {
        if (other.session == self || left_out(other)) continue;
        // A newcomer hears us at once; with the repeat, everyone near.
        if (!heard_ours_.contains(other.session)) check(chosen.contains(other.session));
        if (repeat && state::squares_apart(ours, other.square) <= reach_) check(chosen.contains(other.session));
      }
    }
    // As the tick does: an empty list is nothing to send but for the repeat.
    if (recipients && recipients->empty() && !repeat) return;
    gossip_->sent(ours, recipients, others);
    std::set<std::uint32_t> heard;
    for (const auto& other : others) {
      const bool now = !recipients || std::binary_search(recipients->begin(), recipients->end(), other.session);
      if (now || heard_ours_.contains(other.session)) heard.insert(other.session);
    }
    heard_ours_ = std::move(heard);
    told_anyone_ = true;
    // Nobody who has just heard our square needs it again while nothing moved.
    const auto again = gossip_->recipients(ours, others, self, left_out, false);
    check(again.has_value());
    for (const std::uint32_t session : *again) {
      check(recipients && !std::binary_search(recipients->begin(), recipients->end(), session));
    }
  }

  void voice_target(Script& script, GridSquare centre, float grid) {
    const std::optional<float> range = pick_range(script);
    const std::int64_t reach = mumble_client::squares_to_reach(range.value_or(0.0f), grid);
    check(reach >= 1 && static_cast<double>(reach) >= static_cast<double>(range.value_or(0.0f)) / grid + 0.375);
    constexpr std::array<std::size_t, 4> limits = {mumble_client::max_target_sessions, 1, 3, 16};
    const std::size_t limit = limits[script.byte() % limits.size()];
    const std::uint32_t self = routing_->own_session.load();
    const std::vector<std::uint32_t> near = roster_.sessions_near(cell_, centre, reach, limit, self);
    check(near.size() <= limit);
    check(std::adjacent_find(near.begin(), near.end(), std::greater_equal<>()) == near.end());

    std::map<std::uint32_t, std::int64_t> eligible;  // session -> squares apart
    for (const auto& other : roster_.squares()) {
      if (other.session == self) continue;
      const auto cell = roster_.speaker(other.session).cell;
      if (state::in_other_cell(cell.value_or(state::no_cell), cell_.key())) continue;
      const std::int64_t apart = state::squares_apart(other.square, centre);
      if (apart <= reach) eligible.emplace(other.session, apart);
    }
    std::int64_t farthest_listed = -1;
    for (const std::uint32_t session : near) {
      const auto found = eligible.find(session);
      check(found != eligible.end());
      farthest_listed = std::max(farthest_listed, found->second);
    }
    if (eligible.size() <= limit) {
      check(near.size() == eligible.size());
    } else {
      check(near.size() == limit);
      for (const auto& [session, apart] : eligible) {
        if (!std::binary_search(near.begin(), near.end(), session)) check(apart >= farthest_listed);
      }
    }
  }

  state::Roster roster_;
  // One connection's routing, and its voice-by-place task's own state: a reconnect starts both anew.
  std::unique_ptr<mumble_client::PlaceRouting> routing_ = std::make_unique<mumble_client::PlaceRouting>();
  state::DiagCounters diag_;

  std::map<std::uint32_t, std::string> names_;     // session -> name, as the server gave it
  std::map<std::string, std::size_t> holders_;     // name -> connected sessions with it
  std::map<std::uint32_t, std::uint32_t> channels_;
  bool awaiting_list_ = false;                     // between our reconnect and ServerSync
  std::set<std::string> at_reconnect_;             // the names connected at our reconnects since
  bool volume_ops_ = false;                        // since the last look at the volumes
  std::size_t volumes_seen_ = 0;
  // What the last look saw, and under which revisions.
  std::uint64_t squares_revision_ = 0;
  std::vector<Roster::SessionSquare> squares_;
  std::uint64_t volumes_revision_ = 0;
  Roster::SavedVolumes saved_;

  std::optional<std::pair<float, float>> position_;
  state::CellId cell_;
  std::optional<mumble_client::SquareTracker> tracker_;
  float tracked_grid_ = 0;
  std::int64_t reach_ = 0;
  std::optional<SquareGossip> gossip_;
  std::set<std::uint32_t> heard_ours_;
  bool told_anyone_ = false;

  std::size_t steps_ = 0;
  std::size_t crowd_work_ = 0;
};

void check_volume(PlayerVolume volume) {
  check(volume.volume >= 0.0f && volume.volume <= PlayerVolume::max_volume);
}

void Rig::check_all() {
  const auto names = roster_.names();
  check(names.size() <= state::max_users);
  check(names == names_);
  for (const auto& [session, name] : names) check(name.size() <= state::max_name_bytes && is_utf8(name));

  for (const auto& [session, name] : names_) {
    const Roster::Speaker speaker = roster_.speaker(session);
    check(speaker.known);
    if (speaker.range) check(std::isfinite(*speaker.range) && *speaker.range > 0.0f && *speaker.range <= state::max_range_units);
    check_volume(speaker.volume);
  }
  for (const std::uint32_t session : {0u, 13u, kCrowdBase + kCrowdSpan, 0xFFFFFFFFu, routing_->own_session.load()}) {
    check(roster_.speaker(session).known == names_.contains(session));
  }

  const auto players = roster_.players();
  check(players.size() == names_.size());
  for (const Roster::Player& player : players) {
    const auto named = names_.find(player.session);
    check(named != names_.end() && named->second == player.name);
    check(player.range.has_value() == (player.range_source != state::RangeSource::none));
    check_volume(player.volume);
  }

  const auto ranges = roster_.ranges();
  std::size_t absent_ranges = 0;
  for (const auto& [name, range] : ranges) {
    check(name.size() <= state::max_name_bytes && is_utf8(name));
    check(std::isfinite(range) && range > 0.0f && range <= state::max_range_units);
    if (!holders_.contains(name)) ++absent_ranges;
  }
  check(absent_ranges <= state::max_absent_names);

  const auto cells = roster_.cells();
  for (const auto& [name, cell] : cells) {
    check(may_carry_facts(name));
    check(!cell.empty() && cell.size() <= state::max_cell_bytes && is_utf8(cell));
  }

  const auto squares = roster_.squares();
  for (std::size_t i = 0; i < squares.size(); ++i) {
    if (i > 0) check(squares[i - 1].session < squares[i].session);
    check(names_.contains(squares[i].session));
    const auto channel = channels_.find(squares[i].session);
    check(squares[i].channel == (channel == channels_.end() ? std::nullopt : std::optional(channel->second)));
  }

  // Whoever keeps a copy of the squares (the voice-by-place tick) looks again only when the
  // revision moved.
  const std::uint64_t squares_revision = roster_.squares_revision();
  check(squares_revision >= squares_revision_);
  if (squares_revision == squares_revision_) {
    check(squares.size() == squares_.size());
    for (std::size_t i = 0; i < squares.size(); ++i) {
      check(squares[i].session == squares_[i].session && squares[i].square == squares_[i].square &&
            squares[i].channel == squares_[i].channel);
    }
  }
  squares_revision_ = squares_revision;
  squares_ = squares;

  // Whom a channel that refuses our texts takes out of the repeats: exactly its users.
  for (std::uint32_t channel = 0; channel < 8; ++channel) {
    std::vector<std::uint32_t> expected;
    for (const auto& [session, in] : channels_) {
      if (in == channel) expected.push_back(session);
    }
    check(roster_.sessions_in(channel) == expected);
  }

  Roster::SavedVolumes saved = roster_.saved_volumes();
  // Whoever saves the volumes (players.json) writes them again only when the revision moved.
  const std::uint64_t volumes_revision = roster_.volumes_revision();
  check(volumes_revision >= volumes_revision_);
  if (volumes_revision == volumes_revision_) {
    check(saved.by_name == saved_.by_name && saved.by_certificate == saved_.by_certificate);
  }
  volumes_revision_ = volumes_revision;
  const std::size_t kept = saved.by_name.size() + saved.by_certificate.size();
  check(kept <= state::max_player_volumes);
  // The player's choices are never dropped to make room: only the player forgets one.
  if (!volume_ops_) check(kept >= volumes_seen_);
  volume_ops_ = false;
  volumes_seen_ = kept;
  for (const auto& [name, volume] : saved.by_name) {
    check(name.size() <= state::max_name_bytes && is_utf8(name));
    check(!volume.is_default());
    check_volume(volume);
  }
  for (const auto& [hash, person] : saved.by_certificate) {
    check(is_lower_hex(hash));
    check(person.name.size() <= state::max_name_bytes && is_utf8(person.name));
    check(!person.volume.is_default());
    check_volume(person.volume);
  }
  for (const auto& [name, volume] : roster_.volumes()) {
    check(!volume.is_default());
    check_volume(volume);
  }
  saved_ = std::move(saved);

  const auto refusing = routing_->no_text_channels.get();
  check(refusing.size() <= mumble_client::max_no_text_channels);
  check(std::set<std::uint32_t>(refusing.begin(), refusing.end()).size() == refusing.size());
}

}  // namespace

// Undefined behaviour is a finding like a failed check: stop there (UBSAN_OPTIONS overrides this).
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The routing changes are logged; thousands of lines a second say nothing here.
  logging::get(logging::Target::mumble_client).set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig rig;
  Script script(data, size);
  while (!script.done() && !rig.exhausted()) rig.step(script);
  rig.check_all();
  return 0;
}
