#pragma once
// Writing one of the player's settings files (voice.json, players.json) the one way they are all
// written: the folder made if need be, the text replaced atomically, and a failure logged
// (target persist) and returned in the file's own words.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::persist {

// The file's log texts, each with one "{}": the serializer's error, the system's error.
struct SaveFailureTexts {
  std::string_view serialize_failed;
  std::string_view write_failed;
};

// nullopt on success; otherwise the warning that was logged. serialize may throw
// json::WriteError (a text that isn't UTF-8).
std::optional<std::string> save_settings_file(const std::filesystem::path& path,
                                              const std::function<std::string()>& serialize,
                                              SaveFailureTexts texts);

}  // namespace vorna::persist
