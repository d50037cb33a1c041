/*
 * Turns the text of a request body into a typed struct, or throws BodyRejection with a status and
 * a message. Each decode_body specialization hands its own schema to decode_with, which runs
 * decode_record and maps a DecodeError to one of two statuses. The schemas are constexpr, so calls
 * share no mutable state.
 */
#include "json/request_bodies.h"

#include "json/decoder.h"

namespace vorna::json {
namespace {

// Entry order matters: the array form is matched by position, so moving an entry changes which
// element fills which member.
constexpr auto pos_schema = make_schema(
    "PosBody", field("x", &PosBody::x), field("y", &PosBody::y), field("z", &PosBody::z),
    field("yaw", &PosBody::yaw), field("cell_id", &PosBody::cell_id, "cellId"),
    field("player_name", &PosBody::player_name, "playerName"));

// In array form the record itself is the outer array: [[1,2]] gives two formids, while [1,2] is
// refused at [0], where a sequence is expected.
constexpr auto talking_schema = make_schema("TalkingBody", field("formids", &TalkingBody::formids));

constexpr auto audio_patch_schema = make_schema(
    "AudioPatch", field("mute_input", &AudioPatch::mute_input), field("mute_output", &AudioPatch::mute_output),
    field("hard_mute", &AudioPatch::hard_mute), field("output_gate_open", &AudioPatch::output_gate_open),
    field("gain_input", &AudioPatch::gain_input), field("gain_output", &AudioPatch::gain_output));

constexpr auto select_device_schema = make_schema(
    "SelectDeviceReq", field("kind", &SelectDeviceReq::kind), field("name", &SelectDeviceReq::name));

constexpr auto voice_range_schema = make_schema("VoiceRangeBody", field("range_units", &VoiceRangeBody::range_units));

constexpr auto source_range_schema = make_schema(
    "SourceRangeBody", field("name", &SourceRangeBody::name), field("range_units", &SourceRangeBody::range_units));

template <class Body, std::size_t N>
Body decode_with(std::string_view text, const Schema<Body, N>& schema) {
  try {
    return decode_record(text, schema);
  } catch (const DecodeError& error) {
    // Unparsable text gives 400, a wrong shape 422: [] for VoiceRangeBody parses, but has 0
    // elements where 1 is expected, so it gets 422.
    if (error.kind() == DecodeError::Kind::syntax) {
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

}  // namespace vorna::json
