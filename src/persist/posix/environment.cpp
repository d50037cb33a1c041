/*
 * Reads a path from the environment: unset gives nullopt, set but empty an empty path.
 */
#include <cstdlib>

#include "persist/environment.h"

namespace vorna::persist {

std::optional<std::filesystem::path> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace vorna::persist
