#pragma once
// Start-up's one read of a settings file (voice.json, players.json), which also tidies up after
// earlier runs, since nothing else ever will:
// - the temporary files of saves that were cut short are removed: only names of exactly our
//   pattern, only regular files (a link is never followed), and only ones last written more
//   than a minute ago, since another bridge of the same player may be saving right now;
// - a regular file that can't be used (text that isn't of the file's form, more than the
//   limit, or one we may not open) is moved aside to <name>.unreadable-<UTC yyyymmddThhmmssZ>
//   (with "-2", "-3" ... if that name is taken; nothing is ever replaced) before the first
//   save would put the player's current settings over it, with one warning saying why and
//   where it went, or why it could not be moved.
// Something that is no regular file (a FIFO, a folder, a device) is left where it is, and its
// refusal handed to the caller for its own warning.
//
// Only start-up reads this way, on its own thread, once per file; the reads at other times
// (load_prefs at every connection) only read.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "persist/parsed.h"
#include "persist/small_file.h"

namespace vorna::persist {

// The file's warnings (logging::texts), each with two "{}": why the file can't be used, then
// where it went or why it could not be moved.
struct StartUpTexts {
  std::string_view kept_aside;
  std::string_view not_kept_aside;
};

template <class Settings>
struct StartUpRead {
  Settings settings{};          // what was read, or nothing saved
  std::string ignored_because;  // why something that is no regular file was left unread
};

// How long a temporary file may go unwritten before it counts as left behind.
inline constexpr std::chrono::seconds stale_temporary_age{60};

void remove_stale_temporaries(const std::filesystem::path& target);
// `now` names the file (its UTC time to the second).
void keep_aside(const std::filesystem::path& path, std::string_view why, const StartUpTexts& texts,
                std::chrono::system_clock::time_point now);

// parse: std::string_view -> Parsed<Settings>.
template <class Settings, class Parse>
StartUpRead<Settings> read_at_start_up(const std::filesystem::path& path, std::size_t limit, Parse parse,
                                       const StartUpTexts& texts) {
  remove_stale_temporaries(path);
  SmallFile file = read_small_file(path, limit);
  switch (file.state) {
    case SmallFile::State::absent:
      return {};
    case SmallFile::State::not_a_regular_file:
      return {{}, std::move(file.refusal)};
    case SmallFile::State::too_large:
    case SmallFile::State::unreadable:
      keep_aside(path, file.refusal, texts, std::chrono::system_clock::now());
      return {};
    case SmallFile::State::read:
      break;
  }
  Parsed<Settings> parsed = parse(std::string_view(file.bytes));
  if (!parsed.settings) {
    keep_aside(path, parsed.broken_because, texts, std::chrono::system_clock::now());
    return {};
  }
  return {std::move(*parsed.settings), {}};
}

}  // namespace vorna::persist
