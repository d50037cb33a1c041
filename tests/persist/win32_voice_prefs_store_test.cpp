// The store on Windows: FormatMessage's texts, and voice.json held open by someone else, which
// stops Windows from replacing it.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "persist/voice_prefs.h"
#include "prefs_store_fixture.h"

namespace vorna::persist {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST_F(PrefsStore, FailedWriteIsLoggedWithTheSystemsText) {
  // The parent of the settings folder is a regular file: nothing can be created below it.
  write_file(root_ / "home" / ".config", "not a folder");
  const auto error = save_prefs({.gain_input = 1.0f});
  ASSERT_TRUE(error.has_value());
  // FormatMessage's sentence for ERROR_PATH_NOT_FOUND, whatever the system's language.
  EXPECT_TRUE(std::regex_match(*error, std::regex(R"(\[persist\] no se pudo guardar voice\.json: [^\r\n]+ \(os error 3\))")))
      << *error;
  EXPECT_EQ(log_.str(), "warning vorna_mumble_bridge::persist: " + *error + "\n");
}

TEST_F(PrefsStore, AReaderThatLetsGoSoonDoesNotFailTheSave) {
  ASSERT_EQ(save_prefs({.input = "Old"}), std::nullopt);
  // What a load on another thread, or a virus scanner, does: open voice.json for a moment.
  auto reader = std::make_unique<std::ifstream>(home_file(), std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  std::thread let_go([&reader] {
    std::this_thread::sleep_for(30ms);
    reader.reset();
  });
  const auto error = save_prefs({.input = "New"});
  let_go.join();
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(load_prefs(), VoicePrefs{.input = "New"});
  EXPECT_EQ(names_in(home_file().parent_path()), std::vector<fs::path>{"voice.json"});
}

TEST_F(PrefsStore, AReaderThatHoldsOnLeavesTheOldFileWhole) {
  const VoicePrefs old{"Old Mic", "Old Speakers", 1.0f, 1.0f, false, false};
  ASSERT_EQ(save_prefs(old), std::nullopt);
  const std::string old_text = read_file(home_file());
  {
    std::ifstream reader(home_file(), std::ios::binary);
    ASSERT_TRUE(reader.is_open());
    const auto error = save_prefs({.input = "New"});
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->starts_with("[persist] no se pudo guardar voice.json: ")) << *error;
    EXPECT_TRUE(error->ends_with(" (os error 5)")) << *error;  // ERROR_ACCESS_DENIED
  }
  EXPECT_EQ(read_file(home_file()), old_text);
  EXPECT_EQ(names_in(home_file().parent_path()), std::vector<fs::path>{"voice.json"});
}

}  // namespace
}  // namespace vorna::persist
