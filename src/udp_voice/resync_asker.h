#pragma once
// When the UDP transport asks the server to resynchronise the voice crypt's receive IV (an
// empty CryptSetup, answered with the server nonce alone). Mumble's crypt names only the low
// byte of a datagram's IV, so a sender that ran more than a window ahead while its datagrams
// were lost (a Wi-Fi hiccup of a few seconds) is never understood again until a resync.
//
// Two triggers, together at most one request per 5 s:
//   - datagrams keep failing to decrypt: 3 failures within 5 s with no good datagram between
//     them, or any failure once nothing good has come for 5 s;
//   - replies to our pings stopped after UDP had been confirmed, for 8 s (2 s after voice
//     went back to the tunnel): asked once per such outage, so a UDP road that stays dead
//     costs the server one request, not one every 5 s.
// Pure bookkeeping on the caller's steady clock; the transport calls it under its lock.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.h"

namespace vorna::udp_voice {

inline constexpr std::chrono::milliseconds resync_min_interval{5000};
inline constexpr std::chrono::milliseconds resync_failure_window{5000};
inline constexpr unsigned resync_failures_needed = 3;
inline constexpr std::chrono::milliseconds resync_after_silent_pongs{8000};

// Why a request goes out; to_string gives the words the log prints.
enum class ResyncReason : std::uint8_t { Undecryptable, RepliesStopped };
const char* to_string(ResyncReason reason);

class ResyncAsker {
 public:
  using Time = base::SteadyTime;

  explicit ResyncAsker(Time now) : last_good_(now) {}

  // A datagram passed authentication.
  void on_good(Time now);
  // A ping reply came back: a later silence is a new outage.
  void on_pong() { asked_in_this_outage_ = false; }
  // A datagram failed to decrypt: whether to ask now.
  std::optional<ResyncReason> on_failure(Time now);
  // The ping task's periodic look: whether to ask now.
  std::optional<ResyncReason> on_tick(bool confirmed, Time last_pong, Time now);

  // Requests since the last good datagram, the one just allowed included: the first of a
  // bad spell is logged as info, later ones as debug.
  unsigned requests_since_good() const { return requests_since_good_; }

 private:
  bool may_ask(Time now);

  Time last_good_;
  Time first_failure_{};
  unsigned failures_ = 0;
  std::optional<Time> last_request_;
  unsigned requests_since_good_ = 0;
  bool asked_in_this_outage_ = false;
};

}  // namespace vorna::udp_voice
