#pragma once
// The encrypted UDP voice road to the Mumble server. open() binds a socket for the server's
// address family and starts three tasks on the given strand: udp_send_task (encrypts and
// sends the transport's own packets: pings), udp_recv_task (decrypts, answers to our pings,
// hands audio to the session's voice callback) and udp_ping_task (a ping every 4 s while UDP
// is usable, every second otherwise: before the first reply and once replies have stopped).
// Voice stays on the TCP tunnel until a ping has come back, and again whenever replies have
// stopped for 6 s (udp_usable); the next reply brings it back. While replies have stopped each
// ping goes through the tunnel too, so that the server also sends to a bridge that says nothing.
//
// The crypt's nonces can drift apart when datagrams are lost for a few seconds; the session
// repairs them with CryptSetup messages over TCP: the handle gives the send IV for the
// server's resync request and takes the server's nonce, and the transport calls ask_resync
// when what arrives keeps failing to decrypt or replies stop (see resync_asker.h).
//
// Every duration the transport measures (the age of the last reply, the resync timing, the
// ping time) is read from the steady clock of the Clock it is given; the wall clock only
// stamps the pings, as the protocol wants.

#include <array>
#include <cstddef>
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

#include "base/clock.h"
#include "mumble_wire/voice_packet.h"
#include "udp_voice/udp_stats.h"

namespace vorna::udp_voice {

// The transport's own packets on their way to udp_send_task. (Our voice does not wait in it:
// send_voice_now sends each frame from the encoder's thread.)
using VoiceQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, mumble_wire::LegacyVoicePacket)>;

inline constexpr std::size_t outbound_voice_capacity = 64;

// A received voice packet with the moment its datagram came off the socket: the jitter buffer
// measures the network by it, not by how long the packet then waited for a busy machine.
struct ArrivedVoice {
  mumble_wire::LegacyVoicePacket packet;
  base::SteadyTime arrived_at{};
};

class UdpTransport;

// What the session keeps of an open transport.
struct UdpVoiceHandle {
  std::shared_ptr<UdpStats> stats;
  std::shared_ptr<UdpTransport> transport;

  // Ends the transport: queue and socket closed, its three tasks finished. Run it on the
  // strand the transport was opened with.
  boost::asio::awaitable<void> close();

  // Encrypts one voice packet and sends it at once from the calling thread (the encoder's),
  // past the outbound queue and the runtime. False when the socket did not take it (no room,
  // or failing: the first failure of a spell is logged); the caller then sends it another
  // way. One thread at a time.
  bool send_voice_now(const mumble_wire::LegacyVoicePacket& packet) const;

  // The send IV of the last datagram encrypted: the client_nonce that answers the server's
  // resync request. Any thread.
  std::array<std::uint8_t, 16> encrypt_iv() const;
  // The server's resync (CryptSetup with server_nonce alone): our receive IV from now on;
  // key, send IV and counters stay. False when the receive IV was that already. Any thread.
  bool set_decrypt_iv(std::span<const std::uint8_t, 16> server_nonce) const;
};

struct UdpVoiceKeys {
  std::span<const std::uint8_t> key;
  std::span<const std::uint8_t> client_nonce;
  std::span<const std::uint8_t> server_nonce;
};

// What the transport asks of the session, from its tasks on strand; each may be empty.
struct UdpVoiceCallbacks {
  // An audio packet came. Called at once from the receive task, so that a packet costs no
  // hand-over to another task (a hundred of them a second per talker).
  std::function<void(const ArrivedVoice&)> voice{};
  std::function<void()> heard{};       // a datagram passed authentication
  std::function<void()> ask_resync{};  // the server should resync our receive IV: send an empty
                                       // CryptSetup (at most once per 5 s)
  // UDP stopped working: send this ping through the TCP tunnel, so that the server sends us
  // voice that way too. Once a second while it lasts.
  std::function<void(mumble_wire::PingPacket)> tunnel_ping{};
};

// Opens the transport towards server (the remote address of the control connection).
// keys must be three 16-byte values. Audio packets received go to callbacks.voice. clock:
// what the transport reads the time from (tests set their own). Throws
// std::runtime_error "bind udp {bind address}" with the system error nested. Call on strand;
// the tasks run there.
UdpVoiceHandle open_udp_voice(const boost::asio::any_io_executor& strand, const boost::asio::ip::udp::endpoint& server,
                              const UdpVoiceKeys& keys, UdpVoiceCallbacks callbacks = {},
                              std::shared_ptr<const base::Clock> clock = base::machine_clock());

// "127.0.0.1:64738", "[::1]:64738".
std::string format_endpoint(const boost::asio::ip::udp::endpoint& endpoint);

// The ping time of an echoed timestamp by the wall clock, whole ms; 0 for a timestamp in the
// future.
std::uint64_t rtt_ms_from_echo(std::uint64_t now_us, std::uint64_t timestamp_us);

// When the last few pings left. A ping carries the wall clock, but the time from sending it
// to handling its echo is measured on the steady clock, so a wall clock stepped in between
// does not turn a 20 ms round trip into an hour or into nothing. An echo of a timestamp not
// among them (very late, or made up by the server) can only be read by the wall clock.
class PingTimes {
 public:
  static constexpr std::size_t remembered = 8;  // 8 s of probing, 32 s of live pings

  void sent(std::uint64_t timestamp_us, base::SteadyTime at);
  // The ping time of an echo, whole ms.
  std::uint64_t rtt_ms(std::uint64_t timestamp_us, base::SteadyTime now, std::uint64_t wall_now_us) const;

 private:
  struct Sent {
    std::uint64_t timestamp_us = 0;
    base::SteadyTime at{};
    bool used = false;
  };
  std::array<Sent, remembered> sent_{};
  std::size_t next_ = 0;
};

}  // namespace vorna::udp_voice
