#pragma once
// A system error as our log lines give it: the system's own words and its number, e.g.
// "Permission denied (os error 13)" (logging::texts::os_error).

#include <string>
#include <system_error>

namespace vorna::persist {

std::string os_error_text(const std::error_code& error);

}  // namespace vorna::persist
