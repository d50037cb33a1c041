/*
 * Translates between VoicePrefs and its JSON text. Reading runs through one schema and turns
 * decoder exceptions into a reason beside an absent record; parse_prefs then drops that reason and
 * falls back to an empty record. Writing names the same six keys by hand, so a new field has to be
 * added both to the schema and to the writer chain.
 */
#include "json/decoder.h"
#include "json/writer.h"
#include "persist/voice_prefs.h"

namespace vorna::persist {
namespace {

constexpr auto prefs_schema = json::make_schema(
    "VoicePrefs", json::field("input", &VoicePrefs::input), json::field("output", &VoicePrefs::output),
    json::field("gain_input", &VoicePrefs::gain_input), json::field("gain_output", &VoicePrefs::gain_output),
    json::field("hard_mute", &VoicePrefs::hard_mute), json::field("mute_output", &VoicePrefs::mute_output));

}  // namespace

Parsed<VoicePrefs> parse_prefs_telling_why(std::string_view text) {
  try {
    return {json::decode_record(text, prefs_schema), {}};
  } catch (const json::DecodeError& error) {
    // This views the exception's own message, so both returns copy it into a std::string before
    // the handler ends.
    std::string_view why = error.what();
    if (error.kind() == json::DecodeError::Kind::data) return {std::nullopt, std::string(why)};
    // The parser's own tag ("[json.exception.parse_error.101] ") means nothing to a player.
    if (why.starts_with("[json.exception.")) {
      // Skips the closing bracket and the space after it; a message without "] " is kept whole.
      if (const auto end = why.find("] "); end != std::string_view::npos) why.remove_prefix(end + 2);
    }
    return {std::nullopt, "not JSON: " + std::string(why)};
  }
}

// A file we can't read fully counts as no preferences at all, never as half of them.
VoicePrefs parse_prefs(std::string_view text) { return parse_prefs_telling_why(text).settings.value_or(VoicePrefs{}); }

std::string serialize_prefs(const VoicePrefs& prefs) {
  json::Writer writer(json::Writer::Style::pretty);
  writer.begin_object()
      .member("input", prefs.input)
      .member("output", prefs.output)
      .member("gain_input", prefs.gain_input)
      .member("gain_output", prefs.gain_output)
      .member("hard_mute", prefs.hard_mute)
      .member("mute_output", prefs.mute_output)
      .end_object();
  return std::move(writer).text();
}

}  // namespace vorna::persist
