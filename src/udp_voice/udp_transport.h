#pragma once
// The encrypted UDP voice road to the Mumble server. open() binds a socket for the server's
// address family and starts three tasks on the given strand: udp_send_task (encrypts and
// sends what the outbound queue holds), udp_recv_task (decrypts, answers to our pings,
// hands audio to the session's voice-in queue) and udp_ping_task (a ping every second
// until the first reply, every 4 s after). Voice stays on the TCP tunnel until a ping has
// come back, and again whenever replies have stopped for 6 s (udp_usable).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "mumble_wire/voice_packet.h"
#include "udp_voice/udp_stats.h"

namespace vorna::udp_voice {

// A bounded queue of voice packets: async_send waits for room, try_send never waits.
using VoiceQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, mumble_wire::LegacyVoicePacket)>;

inline constexpr std::size_t outbound_voice_capacity = 64;

class UdpTransport;

// What the session keeps of an open transport.
struct UdpVoiceHandle {
  std::shared_ptr<VoiceQueue> outbound;  // producer end: the voice send task uses try_send
  std::shared_ptr<UdpStats> stats;
  std::shared_ptr<UdpTransport> transport;

  // Ends the transport: queue and socket closed, its three tasks finished. Run it on the
  // strand the transport was opened with.
  boost::asio::awaitable<void> close();
};

struct UdpVoiceKeys {
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> client_nonce;
  std::span<const std::uint8_t> server_nonce;
};

// Opens the transport towards server (the remote address of the control connection).
// keys must be three 16-byte values. Audio packets received go into voice_in (waiting for
// room); heard is called for every datagram that passes authentication. Throws
// std::runtime_error "bind udp {bind address}" with the system error nested.
// Call on strand; the tasks run there.
UdpVoiceHandle open_udp_voice(const boost::asio::any_io_executor& strand, const boost::asio::ip::udp::endpoint& server,
                              const UdpVoiceKeys& keys, std::shared_ptr<VoiceQueue> voice_in,
                              std::function<void()> heard = {});

// "127.0.0.1:64738", "[::1]:64738".
std::string format_endpoint(const boost::asio::ip::udp::endpoint& endpoint);

// The ping time of an echoed timestamp, whole ms; 0 for a timestamp in the future.
std::uint64_t rtt_ms_from_echo(std::uint64_t now_us, std::uint64_t timestamp_us);

}  // namespace vorna::udp_voice
