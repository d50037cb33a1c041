#pragma once
// A cell id (the map area a player is in, as the game names it) and its key: a number that
// the mix compares instead of the text. The key is computed once, when the cell is set, so
// the paths that run for every received packet and every render never copy or hash text,
// however long a cell id is.
//
// Written by POST /pos (our own cell) and the session's handling of other bridges' "CELL:"
// announcements (theirs, in the Roster); read by the mix and the cell announcer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vorna::state {

// Keys: 0 for no cell known, 1 for "unknown" (which filters nobody), a 64-bit hash otherwise.
inline constexpr std::uint64_t no_cell = 0;
inline constexpr std::uint64_t unknown_cell = 1;
std::uint64_t cell_key(std::string_view cell);

// Whether a speaker in `speaker_cell` is out of the listener's hearing in `own_cell`: only
// when the speaker announced a cell, neither is "unknown", and they differ.
inline bool in_other_cell(std::uint64_t speaker_cell, std::uint64_t own_cell) {
  return speaker_cell != no_cell && own_cell != unknown_cell && speaker_cell != unknown_cell &&
         speaker_cell != own_cell;
}

// The longest cell id kept, in bytes of UTF-8. The game's longer ones are refused; a peer's
// are cut.
inline constexpr std::size_t max_cell_bytes = 1024;

// Built from its text, on purpose without `explicit`: wherever a cell's text is given, the
// key comes with it.
class CellId {
 public:
  CellId() : CellId(std::string("unknown")) {}
  CellId(std::string text) : text_(std::move(text)), key_(cell_key(text_)) {}
  CellId(const char* text) : CellId(std::string(text)) {}

  const std::string& text() const { return text_; }
  std::uint64_t key() const { return key_; }

  friend bool operator==(const CellId& a, const CellId& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::uint64_t key_;
};

}  // namespace vorna::state
