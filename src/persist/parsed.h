#pragma once
// What the text of a settings file gave: the settings, or why they can't be read from it. A
// file is read whole or not at all, so there is no half of one; the reason goes into the
// start-up warning that says where the file was kept.

#include <optional>
#include <string>

namespace vorna::persist {

template <class Settings>
struct Parsed {
  std::optional<Settings> settings;  // present when the text could be read
  std::string broken_because;        // otherwise a few words on why, e.g. "not JSON at byte 17"
};

}  // namespace vorna::persist
