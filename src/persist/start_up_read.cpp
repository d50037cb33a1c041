#include "persist/start_up_read.h"

#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/log_texts.h"
#include "logging/network_text.h"
#include "persist/os_error.h"
#include "persist/settings_folder.h"
#include "persist/temporary_name.h"

namespace vorna::persist {
namespace {

// Enough for a player who starts the bridge again and again within one second with a broken
// file; beyond it something else is wrong and the file stays where it is.
constexpr int max_names_per_second = 100;

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

// yyyymmddThhmmssZ: sorts by time, and has no character any file system refuses.
std::string utc_stamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto second = floor<seconds>(when);
  const auto day = floor<days>(second);
  const year_month_day date{day};
  const long of_day = static_cast<long>((second - day).count());
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02ld%02ld%02ldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), of_day / 3600,
                of_day / 60 % 60, of_day % 60);
  return text;
}

}  // namespace

void remove_stale_temporaries(const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Listed first and removed after, so the listing never runs over its own removals.
  std::vector<fs::path> ours;
  std::error_code listing;
  for (auto entry = fs::directory_iterator(folder, listing); !listing && entry != fs::directory_iterator();
       entry.increment(listing)) {
    if (is_temporary_name(entry->path().filename(), target.filename())) ours.push_back(entry->path());
  }

  std::size_t removed = 0;
  std::size_t failed = 0;
  std::error_code first_failure;
  for (const fs::path& temporary : ours) {
    const Removal removal = remove_if_older(temporary, stale_temporary_age);
    if (removal.removed) ++removed;
    if (removal.error && failed++ == 0) first_failure = removal.error;
  }
  auto& log = logging::get(logging::Target::persist);
  if (removed > 0) log.info(logging::texts::stale_temporaries_removed, utf8(target.filename()), removed);
  if (failed > 0) {
    log.warn(logging::texts::stale_temporaries_not_removed, utf8(target.filename()), failed,
             os_error_text(first_failure));
  }
}

void keep_aside(const std::filesystem::path& path, std::string_view why, const StartUpTexts& texts,
                std::chrono::system_clock::time_point now) {
  auto& log = logging::get(logging::Target::persist);
  // The reason may quote the file (a name in it): one line, and not a long one.
  const std::string reason = logging::escape_network_text(why);
  const std::string stamp = utc_stamp(now);
  std::error_code error;
  for (int attempt = 1; attempt <= max_names_per_second; ++attempt) {
    std::filesystem::path aside = path;
    aside += ".unreadable-" + stamp + (attempt == 1 ? std::string() : "-" + std::to_string(attempt));
    error = rename_without_replacing(path, aside);
    if (!error) {
      log.warn(fmt::runtime(texts.kept_aside), reason, utf8(aside));
      return;
    }
    if (error != std::errc::file_exists) break;
  }
  log.warn(fmt::runtime(texts.not_kept_aside), reason, os_error_text(error));
}

}  // namespace vorna::persist
