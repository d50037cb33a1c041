#include "shared_blocks/link_payload.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace vorna::shared_blocks {

namespace {

constexpr std::string_view context_prefix{"direr-vorna\0", 12};
constexpr std::size_t context_limit = 256;

std::string json_string(std::string_view text) {
  // The texts come from parsed JSON and are valid UTF-8; replacing rather than throwing keeps
  // a stray invalid byte from ever failing a position update.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

LinkVectors link_vectors(float x, float y, float z, float yaw) {
  const float s = metres_per_game_unit;
  return LinkVectors{
      .position = {x * s, z * s, y * s},
      .front = {std::sin(yaw), 0.0f, std::cos(yaw)},
      .top = {0.0f, 1.0f, 0.0f},
  };
}

std::vector<std::uint8_t> link_context(std::string_view cell) {
  const auto taken = cell.substr(0, std::min(cell.size(), context_limit - context_prefix.size()));
  std::vector<std::uint8_t> context(context_prefix.size() + taken.size());
  std::copy(taken.begin(), taken.end(), std::copy(context_prefix.begin(), context_prefix.end(), context.begin()));
  return context;
}

std::string link_identity(std::string_view player_name, std::string_view cell) {
  return "{\"name\":" + json_string(player_name) + ",\"cell\":" + json_string(cell) + "}";
}

}  // namespace vorna::shared_blocks
