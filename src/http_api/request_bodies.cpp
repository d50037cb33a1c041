/*
 * Turns the JSON text of a request into the typed body its handler takes. Each decode_body
 * specialization passes its schema to decode_with, which turns a decoding error into a
 * BodyRejection with a status and a message; some then check the length of names and cell ids.
 * What comes out has the right shape, while post_pos and post_player_volume still check the values
 * themselves.
 */
#include "http_api/request_bodies.h"

#include "json/decoder.h"

namespace vorna::http_api {
namespace {

// cell_id and player_name each have a second, camel-case spelling. Both are optional: post_pos
// fills in a default when one is missing, but keeps an empty text.
constexpr auto pos_schema = json::make_schema(
    "PosBody", json::field("x", &PosBody::x), json::field("y", &PosBody::y), json::field("z", &PosBody::z),
    json::field("yaw", &PosBody::yaw), json::field("cell_id", &PosBody::cell_id, "cellId"),
    json::field("player_name", &PosBody::player_name, "playerName"));

constexpr auto talking_schema = json::make_schema("TalkingBody", json::field("formids", &TalkingBody::formids));

constexpr auto audio_patch_schema = json::make_schema(
    "AudioPatch", json::field("mute_input", &AudioPatch::mute_input), json::field("mute_output", &AudioPatch::mute_output),
    json::field("hard_mute", &AudioPatch::hard_mute), json::field("output_gate_open", &AudioPatch::output_gate_open),
    json::field("gain_input", &AudioPatch::gain_input), json::field("gain_output", &AudioPatch::gain_output));

constexpr auto select_device_schema = json::make_schema(
    "SelectDeviceReq", json::field("kind", &SelectDeviceReq::kind), json::field("name", &SelectDeviceReq::name));

constexpr auto voice_range_schema = json::make_schema("VoiceRangeBody", json::field("range_units", &VoiceRangeBody::range_units));

constexpr auto source_range_schema = json::make_schema(
    "SourceRangeBody", json::field("name", &SourceRangeBody::name), json::field("range_units", &SourceRangeBody::range_units));

constexpr auto player_volume_schema = json::make_schema(
    "PlayerVolumeBody", json::field("name", &PlayerVolumeBody::name), json::field("volume", &PlayerVolumeBody::volume),
    json::field("muted", &PlayerVolumeBody::muted));

constexpr std::string_view shape_refusal = "Failed to deserialize the JSON body into the target type: ";

template <class Body, std::size_t N>
Body decode_with(std::string_view text, const json::Schema<Body, N>& schema) {
  // Text that is not JSON gives 400; JSON that does not fit the schema gives 422. Only DecodeError
  // is translated, and any other exception passes through.
  try {
    return json::decode_record(text, schema);
  } catch (const json::DecodeError& error) {
    if (error.kind() == json::DecodeError::Kind::syntax) {
      throw BodyRejection{400, std::string("Failed to parse the request body as JSON: ") + error.what()};
    }
    throw BodyRejection{422, std::string(shape_refusal) + error.what()};
  }
}

// A name or cell id longer than we keep is refused like any value out of range, before the
// handler runs.
void check_length(std::string_view field, const std::string& value) {
  // The size counts bytes, not characters, so a name with multi-byte characters reaches the limit
  // sooner. A value of exactly the limit passes.
  if (value.size() <= max_text_member_bytes) return;
  throw BodyRejection{422, std::string(shape_refusal) + std::string(field) + ": invalid length " +
                               std::to_string(value.size()) + ", expected a string of at most " +
                               std::to_string(max_text_member_bytes) + " bytes"};
}

void check_length(std::string_view field, const std::optional<std::string>& value) {
  // A member that was left out has no length to check.
  if (value) check_length(field, *value);
}

}  // namespace

template <>
PosBody decode_body<PosBody>(std::string_view text) {
  PosBody body = decode_with(text, pos_schema);
  // The name given here goes into the refusal, so the client reads "cell_id" even when it sent the
  // other spelling.
  check_length("cell_id", body.cell_id);
  check_length("player_name", body.player_name);
  return body;
}

template <>
TalkingBody decode_body<TalkingBody>(std::string_view text) {
  // The number of identifiers is not limited here; post_talking keeps only as many as the overlay
  // has slots.
  return decode_with(text, talking_schema);
}

template <>
AudioPatch decode_body<AudioPatch>(std::string_view text) {
  return decode_with(text, audio_patch_schema);
}

template <>
SelectDeviceReq decode_body<SelectDeviceReq>(std::string_view text) {
  return decode_with(text, select_device_schema);
}

template <>
VoiceRangeBody decode_body<VoiceRangeBody>(std::string_view text) {
  return decode_with(text, voice_range_schema);
}

template <>
SourceRangeBody decode_body<SourceRangeBody>(std::string_view text) {
  SourceRangeBody body = decode_with(text, source_range_schema);
  check_length("name", body.name);
  return body;
}

template <>
PlayerVolumeBody decode_body<PlayerVolumeBody>(std::string_view text) {
  PlayerVolumeBody body = decode_with(text, player_volume_schema);
  // An empty name passes this check; post_player_volume refuses it.
  check_length("name", body.name);
  return body;
}

}  // namespace vorna::http_api
