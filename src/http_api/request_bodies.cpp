#include "http_api/request_bodies.h"

#include "json/decoder.h"

namespace vorna::http_api {
namespace {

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

template <class Body, std::size_t N>
Body decode_with(std::string_view text, const json::Schema<Body, N>& schema) {
  try {
    return json::decode_record(text, schema);
  } catch (const json::DecodeError& error) {
    if (error.kind() == json::DecodeError::Kind::syntax) {
      throw BodyRejection{400, std::string("Failed to parse the request body as JSON: ") + error.what()};
    }
    throw BodyRejection{422, std::string("Failed to deserialize the JSON body into the target type: ") + error.what()};
  }
}

}  // namespace

template <>
PosBody decode_body<PosBody>(std::string_view text) {
  return decode_with(text, pos_schema);
}

template <>
TalkingBody decode_body<TalkingBody>(std::string_view text) {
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
  return decode_with(text, source_range_schema);
}

}  // namespace vorna::http_api
