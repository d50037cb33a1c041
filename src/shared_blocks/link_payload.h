#pragma once
// What a posted position puts into Mumble Link: the vectors in metres, the context that pairs
// players of one cell, and the identity text naming the player.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared_blocks/link_layout.h"

namespace vorna::shared_blocks {

inline constexpr float metres_per_game_unit = 0.0142875f;
inline constexpr std::string_view default_cell = "unknown";
inline constexpr std::string_view default_player_name = "Adventurer";

// Game units (z up, yaw in radians) to Mumble's axes: position (x, z, y) scaled to metres,
// front (sin yaw, 0, cos yaw), top (0, 1, 0). Avatar and camera both get these.
LinkVectors link_vectors(float x, float y, float z, float yaw);

// "direr-vorna", a zero byte, then the cell's UTF-8 bytes; at most 256 bytes in all, so a long
// cell id is cut (possibly inside a character: Mumble compares the bytes, it doesn't read them).
std::vector<std::uint8_t> link_context(std::string_view cell);

// {"name":<name>,"cell":<cell>} without spaces; quotation marks, backslashes and control
// characters escaped as JSON requires, other characters kept as UTF-8.
std::string link_identity(std::string_view player_name, std::string_view cell);

}  // namespace vorna::shared_blocks
