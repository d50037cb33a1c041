/*
 * Hashes a cell's text to its key, keeping the reserved values apart.
 */
#include "state/cell_id.h"

namespace vorna::state {

std::uint64_t cell_key(std::string_view cell) {
  if (cell == "unknown") return unknown_cell;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : cell) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  // Hashes 0 and 1 become 2 and 3, so only "unknown" gives 1 and no text gives 0.
  return hash < 2 ? hash + 2 : hash;
}

}  // namespace vorna::state
