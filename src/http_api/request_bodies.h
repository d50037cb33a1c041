#pragma once
// The JSON bodies the API accepts, and the one call the HTTP layer makes to read them:
//
//   const PosBody pos = decode_body<PosBody>(request_body_text);
//
// decode_body throws BodyRejection when the text can't become the record:
//   400 "Failed to parse the request body as JSON: <parser message>"   (not JSON at all,
//       trailing text, invalid UTF-8)
//   422 "Failed to deserialize the JSON body into the target type: <decoder message>"
//       (missing or duplicate field, wrong type, negative or fractional u32, array form of
//       the wrong length, a name or cell id longer than max_text_member_bytes:
//       "cell_id: invalid length 2000, expected a string of at most 1024 bytes")
// Content type (415) and size (413) are checked before, by the HTTP layer.
//
// Each record is also accepted as a JSON array of its fields in the order declared here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::http_api {

// The longest name or cell id a body may carry, in bytes of UTF-8 (PosBody's cell_id and
// player_name, the name of SourceRangeBody and PlayerVolumeBody). The bridge keeps these
// texts, announces the cell to other players and compares it; the roster keeps names and
// cells to the same bound.
inline constexpr std::size_t max_text_member_bytes = 1024;

// Thrown by decode_body: the response to send instead of running the handler.
struct BodyRejection {
  int status;
  std::string text;
};

// POST /pos
struct PosBody {
  float x = 0;
  float y = 0;
  float z = 0;
  float yaw = 0;
  std::optional<std::string> cell_id{};      // also accepted as cellId
  std::optional<std::string> player_name{};  // also accepted as playerName
};

// POST /talking
struct TalkingBody {
  std::vector<std::uint32_t> formids{};
};

// POST /audio/settings: each member present changes that setting.
struct AudioPatch {
  std::optional<bool> mute_input{};
  std::optional<bool> mute_output{};
  std::optional<bool> hard_mute{};
  std::optional<bool> output_gate_open{};
  std::optional<float> gain_input{};
  std::optional<float> gain_output{};
};

// POST /audio/device
struct SelectDeviceReq {
  std::string kind{};
  std::optional<std::string> name{};
};

// POST /audio/voice-range
struct VoiceRangeBody {
  float range_units = 0;
};

// POST /audio/source-range
struct SourceRangeBody {
  std::string name{};
  float range_units = 0;
};

// POST /audio/player: each of volume and muted that is present changes it.
struct PlayerVolumeBody {
  std::string name{};
  std::optional<float> volume{};
  std::optional<bool> muted{};
};

template <class Body>
Body decode_body(std::string_view text);

template <> PosBody decode_body<PosBody>(std::string_view text);
template <> TalkingBody decode_body<TalkingBody>(std::string_view text);
template <> AudioPatch decode_body<AudioPatch>(std::string_view text);
template <> SelectDeviceReq decode_body<SelectDeviceReq>(std::string_view text);
template <> VoiceRangeBody decode_body<VoiceRangeBody>(std::string_view text);
template <> SourceRangeBody decode_body<SourceRangeBody>(std::string_view text);
template <> PlayerVolumeBody decode_body<PlayerVolumeBody>(std::string_view text);

}  // namespace vorna::http_api
