/*
 * Gives each store test a throwaway HOME and a captured log. SetUp saves the two environment
 * variables before it changes them and hangs a sink on the persist logger; TearDown undoes both
 * and deletes the folder. The free helpers read, write and list real files, and the environment
 * helpers give both platforms one shape: an optional string in the native path encoding. The
 * environment and the logger belong to the process, so tests that use the fixture can't run at
 * once in one process.
 */
#pragma once
// The fixture of the settings file store tests (voice.json, players.json): each test gets
// APPDATA unset and HOME pointing into a fresh temporary folder, and sees the records of the
// persist log target. Variables are
// set where the program reads them: the C library's environment on POSIX, the process's
// UTF-16 environment block on Windows.

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

#include "logging/log.h"

namespace vorna::persist::testing {

namespace fs = std::filesystem;

#ifdef _WIN32
// Widens byte by byte, which is right for ASCII names only.
inline std::wstring wide_name(const char* name) { return {name, name + std::char_traits<char>::length(name)}; }

inline void set_env(const char* name, const fs::path& value) {
  ::SetEnvironmentVariableW(wide_name(name).c_str(), value.c_str());
}
inline void unset_env(const char* name) { ::SetEnvironmentVariableW(wide_name(name).c_str(), nullptr); }
inline std::optional<fs::path::string_type> get_env(const char* name) {
  // The longest value Windows allows, terminator included, so one call is enough.
  std::wstring value(32767, L'\0');
  ::SetLastError(ERROR_SUCCESS);
  const DWORD length = ::GetEnvironmentVariableW(wide_name(name).c_str(), value.data(), 32767);
  // An empty variable also gives length 0; only the error, cleared beforehand, tells it from one
  // that isn't set.
  if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(length);
  return value;
}
#else
inline void set_env(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }
inline void unset_env(const char* name) { ::unsetenv(name); }
inline std::optional<fs::path::string_type> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return value;
}
#endif

inline std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The unnamed stream closes at the end of this statement, so the text can be read back at once.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<fs::path> names_in(const fs::path& folder) {
  std::vector<fs::path> names;
  // The order of the names is unspecified.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

class PrefsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps runs at the same time out of each other's folders.
    root_ = fs::temp_directory_path() / ("vorna-persist-" + std::to_string(std::random_device{}()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    saved_appdata_ = get_env("APPDATA");
    saved_home_ = get_env("HOME");
    unset_env("APPDATA");
    set_env("HOME", root_ / "home");

    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    // "\n" on every platform: spdlog ends lines with "\r\n" on Windows by default.
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %n: %v", spdlog::pattern_time_type::local, "\n"));
    // The sink writes into log_ by reference, so TearDown has to take it off before log_ is
    // destroyed.
    logging::get(logging::Target::persist).sinks().push_back(sink_);
  }

  void TearDown() override {
    auto& sinks = logging::get(logging::Target::persist).sinks();
    std::erase(sinks, sink_);
    restore_env("APPDATA", saved_appdata_);
    restore_env("HOME", saved_home_);
    // With an error code, a folder that can't be deleted doesn't make TearDown throw.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path home_file() const { return root_ / "home" / ".config" / "wyndhaven" / "voice.json"; }
  fs::path players_file() const { return home_file().parent_path() / "players.json"; }

  fs::path root_;
  std::ostringstream log_;

 private:
  // An empty optional means the variable wasn't set; setting it to "" instead would leave a
  // different environment behind.
  static void restore_env(const char* name, const std::optional<fs::path::string_type>& value) {
    if (value) {
      set_env(name, *value);
    } else {
      unset_env(name);
    }
  }

  std::optional<fs::path::string_type> saved_appdata_;
  std::optional<fs::path::string_type> saved_home_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace vorna::persist::testing
