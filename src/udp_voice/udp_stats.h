#pragma once
// Figures of a running UDP voice transport, shared by its tasks, the session's ping and the
// diagnostics endpoint. Single writers per field except the two packet counters; readers
// copy field by field without a lock, so one field may be fresher than another.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace vorna::udp_voice {

struct UdpStats {
  std::atomic<std::uint64_t> last_pong_ms{0};  // wall clock of the last ping reply handled: a time of day
  std::atomic<base::SteadyTime> last_pong_at{};  // steady clock of that reply: its age decides udp_usable
  std::atomic<std::uint64_t> rtt_ms{0};        // round trip of that reply
  std::atomic<std::uint32_t> packets_sent{0};
  std::atomic<std::uint32_t> packets_recv{0};
  std::atomic<std::uint32_t> good{0};
  std::atomic<std::uint32_t> late{0};
  std::atomic<std::uint32_t> lost{0};
  std::atomic<bool> confirmed{false};
};

// Replies older than this send voice back through the TCP tunnel.
inline constexpr std::chrono::milliseconds udp_stale_after{6000};

// UDP carries voice once the server has answered a ping and kept answering recently. The age
// of the last reply is steady time: a wall clock stepped back an hour must not keep a dead
// road "usable", nor one stepped forward drop a live one.
inline bool udp_usable(const UdpStats& stats, base::SteadyTime now) {
  if (!stats.confirmed.load()) return false;
  return base::elapsed(stats.last_pong_at.load(), now) < udp_stale_after;
}

inline bool udp_usable(const UdpStats& stats) { return udp_usable(stats, std::chrono::steady_clock::now()); }

}  // namespace vorna::udp_voice
