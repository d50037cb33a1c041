/*
 * Decides from times the caller passes in when a resync request may go out. on_failure and on_tick
 * test their own condition first and call may_ask last, because it records the request as it
 * grants it.
 */
#include "udp_voice/resync_asker.h"

namespace vorna::udp_voice {

using base::elapsed;

const char* to_string(ResyncReason reason) {
  switch (reason) {
    case ResyncReason::Undecryptable: return "datagramas que no se descifran";
    case ResyncReason::RepliesStopped: return "sin respuesta a los pings UDP";
  }
  return "?";
}

void ResyncAsker::on_good(Time now) {
  last_good_ = now;
  failures_ = 0;
  requests_since_good_ = 0;
}

std::optional<ResyncReason> ResyncAsker::on_failure(Time now) {
  // The window starts at the first failure and does not slide: with failures at 0, 4 and 5.5 s,
  // the third starts a new count at 1.
  if (failures_ == 0 || elapsed(first_failure_, now) > resync_failure_window) {
    first_failure_ = now;
    failures_ = 0;
  }
  ++failures_;
  const bool failing = failures_ >= resync_failures_needed || elapsed(last_good_, now) >= resync_failure_window;
  if (!failing || !may_ask(now)) return std::nullopt;
  return ResyncReason::Undecryptable;
}

std::optional<ResyncReason> ResyncAsker::on_tick(bool confirmed, Time last_pong, Time now) {
  if (!confirmed || asked_in_this_outage_ || elapsed(last_pong, now) < resync_after_silent_pongs) {
    return std::nullopt;
  }
  // A refusal here leaves the outage unasked, so a later tick tries again.
  if (!may_ask(now)) return std::nullopt;
  asked_in_this_outage_ = true;
  return ResyncReason::RepliesStopped;
}

bool ResyncAsker::may_ask(Time now) {
  if (last_request_ && elapsed(*last_request_, now) < resync_min_interval) return false;
  last_request_ = now;
  ++requests_since_good_;
  return true;
}

}  // namespace vorna::udp_voice
