#pragma once
// Figures of a running UDP voice transport, shared by its tasks, the session's ping and the
// diagnostics endpoint. Single writers per field except the two packet counters; readers
// copy field by field without a lock, so one field may be fresher than another.

#include <atomic>
#include <cstdint>

namespace vorna::udp_voice {

struct UdpStats {
  std::atomic<std::uint64_t> last_pong_ms{0};  // wall clock of the last ping reply handled
  std::atomic<std::uint64_t> rtt_ms{0};        // round trip of that reply
  std::atomic<std::uint32_t> packets_sent{0};
  std::atomic<std::uint32_t> packets_recv{0};
  std::atomic<std::uint32_t> good{0};
  std::atomic<std::uint32_t> late{0};
  std::atomic<std::uint32_t> lost{0};
  std::atomic<bool> confirmed{false};
};

// Replies older than this send voice back through the TCP tunnel.
inline constexpr std::uint64_t udp_stale_after_ms = 6000;

// UDP carries voice once the server has answered a ping and kept answering recently.
// A reply "from the future" (the wall clock went back) counts as fresh.
inline bool udp_usable(const UdpStats& stats, std::uint64_t now_ms) {
  if (!stats.confirmed.load()) return false;
  const std::uint64_t last = stats.last_pong_ms.load();
  const std::uint64_t age = now_ms > last ? now_ms - last : 0;
  return age < udp_stale_after_ms;
}

}  // namespace vorna::udp_voice
