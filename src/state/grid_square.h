#pragma once
// A square of the voice grid that a server may lay over every cell: with it, a talker's voice
// goes only to the players whose bridges announced a square near the talker's (the rest of the
// server never receives it). Squares are numbered from the origin of the cell's x and y.

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace vorna::state {

struct GridSquare {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const GridSquare&, const GridSquare&) = default;
};

// How many squares apart two squares are along the farther axis.
inline std::int64_t squares_apart(GridSquare a, GridSquare b) {
  return std::max(std::llabs(std::int64_t{a.x} - b.x), std::llabs(std::int64_t{a.y} - b.y));
}

}  // namespace vorna::state
