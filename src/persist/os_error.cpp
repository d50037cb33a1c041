/*
 * Fills the shared log format with the system's words for an error and its number.
 */
#include "persist/os_error.h"

#include <fmt/format.h>

#include "logging/log_texts.h"
#include "persist/atomic_file.h"

namespace vorna::persist {

std::string os_error_text(const std::error_code& error) {
  return fmt::format(logging::texts::os_error, system_error_text(error), error.value());
}

}  // namespace vorna::persist
