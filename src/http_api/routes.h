#pragma once
// The API's route table over the shared bridge state.

#include "http_api/router.h"
#include "state/bridge_state.h"

namespace vorna::http_api {

Router build_routes(const state::BridgeState& state);

}  // namespace vorna::http_api
