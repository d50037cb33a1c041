// links: vorna_http_bodies
// Every request body decoder on arbitrary text: each input is either a record or a
// 400/422 rejection with its fixed prefix; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http_api/request_bodies.h"

namespace {

using namespace vorna::http_api;

template <class Body>
void decode_one(std::string_view text) {
  try {
    (void)decode_body<Body>(text);
  } catch (const BodyRejection& rejection) {
    const bool syntax = rejection.status == 400 &&
                        rejection.text.starts_with("Failed to parse the request body as JSON: ");
    const bool shape = rejection.status == 422 &&
                       rejection.text.starts_with("Failed to deserialize the JSON body into the target type: ");
    if (!syntax && !shape) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  decode_one<PosBody>(text);
  decode_one<TalkingBody>(text);
  decode_one<AudioPatch>(text);
  decode_one<SelectDeviceReq>(text);
  decode_one<VoiceRangeBody>(text);
  decode_one<SourceRangeBody>(text);
  return 0;
}
