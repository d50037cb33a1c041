// links: vorna_persist vorna_json vorna_logging
// The voice.json reader on arbitrary bytes. Whatever it accepts must survive being written
// and read again unchanged (values that have no JSON form, infinite gains, are written as
// null and so come back absent).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "persist/voice_prefs.h"

namespace {

std::optional<float> as_written(std::optional<float> gain) {
  if (gain && !std::isfinite(*gain)) return std::nullopt;
  return gain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna::persist;
  const VoicePrefs prefs = parse_prefs(std::string_view(reinterpret_cast<const char*>(data), size));
  VoicePrefs expected = prefs;
  expected.gain_input = as_written(prefs.gain_input);
  expected.gain_output = as_written(prefs.gain_output);
  if (parse_prefs(serialize_prefs(prefs)) != expected) std::abort();
  return 0;
}
