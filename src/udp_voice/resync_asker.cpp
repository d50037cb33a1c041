#include "udp_voice/resync_asker.h"

namespace vorna::udp_voice {

namespace {

// now - then, 0 when the clock went back.
std::uint64_t age(std::uint64_t then_ms, std::uint64_t now_ms) { return now_ms > then_ms ? now_ms - then_ms : 0; }

}  // namespace

const char* to_string(ResyncReason reason) {
  switch (reason) {
    case ResyncReason::Undecryptable: return "datagramas que no se descifran";
    case ResyncReason::RepliesStopped: return "sin respuesta a los pings UDP";
  }
  return "?";
}

void ResyncAsker::on_good(std::uint64_t now_ms) {
  last_good_ms_ = now_ms;
  failures_ = 0;
  requests_since_good_ = 0;
}

std::optional<ResyncReason> ResyncAsker::on_failure(std::uint64_t now_ms) {
  if (failures_ == 0 || age(first_failure_ms_, now_ms) > resync_failure_window_ms) {
    first_failure_ms_ = now_ms;
    failures_ = 0;
  }
  ++failures_;
  const bool failing = failures_ >= resync_failures_needed || age(last_good_ms_, now_ms) >= resync_failure_window_ms;
  if (!failing || !may_ask(now_ms)) return std::nullopt;
  return ResyncReason::Undecryptable;
}

std::optional<ResyncReason> ResyncAsker::on_tick(bool confirmed, std::uint64_t last_pong_ms, std::uint64_t now_ms) {
  if (!confirmed || asked_in_this_outage_ || age(last_pong_ms, now_ms) < resync_after_silent_pongs_ms) {
    return std::nullopt;
  }
  if (!may_ask(now_ms)) return std::nullopt;
  asked_in_this_outage_ = true;
  return ResyncReason::RepliesStopped;
}

bool ResyncAsker::may_ask(std::uint64_t now_ms) {
  if (last_request_ms_ && age(*last_request_ms_, now_ms) < resync_min_interval_ms) return false;
  last_request_ms_ = now_ms;
  ++requests_since_good_;
  return true;
}

}  // namespace vorna::udp_voice
