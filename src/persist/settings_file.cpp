#include "persist/settings_file.h"

#include <system_error>

#include <fmt/format.h>

#include "json/writer.h"
#include "logging/log.h"
#include "logging/log_texts.h"
#include "persist/atomic_file.h"
#include "persist/os_error.h"

namespace vorna::persist {
namespace {

std::optional<std::string> warn(std::string text) {
  logging::get(logging::Target::persist).warn(logging::texts::prefs_not_saved, text);
  return text;
}

}  // namespace

std::optional<std::string> save_settings_file(const std::filesystem::path& path,
                                              const std::function<std::string()>& serialize,
                                              SaveFailureTexts texts) {
  // A folder we can't create shows up as the write's own error just below.
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);

  std::string text;
  try {
    text = serialize();
  } catch (const json::WriteError& error) {
    return warn(fmt::format(fmt::runtime(texts.serialize_failed), error.what()));
  }
  if (const std::error_code error = replace_file_atomically(path, text)) {
    // The wording a failed write has always been logged with: the system's text and number.
    return warn(fmt::format(fmt::runtime(texts.write_failed), os_error_text(error)));
  }
  return std::nullopt;
}

}  // namespace vorna::persist
