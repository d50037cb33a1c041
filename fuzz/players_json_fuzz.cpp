// links: vorna_persist vorna_json vorna_logging
// The players.json reader on arbitrary bytes. Whatever it accepts must survive being written
// and read again unchanged; whatever it refuses must say why, since start-up logs it. And it
// must read in time linear in the input: no input up to the file's limit (4 MiB) may take a
// second, where a reader that was quadratic in the number of names once took minutes. A short
// run keeps libFuzzer's default -max_len (4096); to try inputs of the full size:
//   players_json_fuzz -max_len=4194304 -rss_limit_mb=4096 corpus fuzz/corpus/players_json_fuzz
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/writer.h"
#include "persist/player_volumes.h"

namespace {

constexpr auto time_per_input = std::chrono::seconds(1);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "players_json_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna::persist;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto started = std::chrono::steady_clock::now();
  const Parsed<SavedVolumes> parsed = parse_player_volumes(text);
  const auto took = std::chrono::steady_clock::now() - started;
  if (took > time_per_input) {
    std::fprintf(stderr, "players_json_fuzz: %zu bytes took %lld ms\n", size,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    std::abort();
  }

  if (!parsed.settings) {
    if (parsed.broken_because.empty()) fail("refused without a reason");
    return 0;
  }
  if (!parsed.broken_because.empty()) fail("accepted with a reason");
  std::string written;
  try {
    written = serialize_player_volumes(*parsed.settings);
  } catch (const vorna::json::WriteError& error) {
    // Names come out of the parser as checked UTF-8 and hashes in their kept form.
    fail(error.what());
  }
  const Parsed<SavedVolumes> again = parse_player_volumes(written);
  if (!again.settings) fail(("what was written reads as broken: " + again.broken_because).c_str());
  if (*again.settings != *parsed.settings) fail("what was written reads back differently");
  if (serialize_player_volumes(*again.settings) != written) fail("written twice, two texts");
  return 0;
}
