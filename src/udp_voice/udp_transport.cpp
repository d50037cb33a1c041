#include "udp_voice/udp_transport.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/clock.h"
#include "base/task_group.h"
#include "base/wall_clock.h"
#include "logging/log.h"
#include "logging/log_texts.h"
#include "mumble_crypt/voice_crypt.h"
#include "udp_voice/datagram_send.h"
#include "udp_voice/datagram_wait.h"
#include "udp_voice/resync_asker.h"

namespace vorna::udp_voice {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr auto probe_interval = std::chrono::seconds(1);
constexpr auto confirmed_ping_interval = std::chrono::seconds(4);
// Audio sent to this target comes back to the sender alone.
constexpr std::uint8_t loopback_target = 31;
constexpr std::size_t receive_buffer_size = 2048;

spdlog::logger& log() { return logging::get(logging::Target::udp_voice); }

// Same family, address and port; for IPv6 also the same scope and flow label.
bool same_source(const udp::endpoint& a, const udp::endpoint& b) {
  if (a != b) return false;
  if (!a.address().is_v6()) return true;
  const auto* a6 = reinterpret_cast<const asio::detail::sockaddr_in6_type*>(a.data());
  const auto* b6 = reinterpret_cast<const asio::detail::sockaddr_in6_type*>(b.data());
  return a6->sin6_flowinfo == b6->sin6_flowinfo;
}

bool is_cancellation(const error_code& error) {
  return error == asio::error::operation_aborted || error == asio::error::bad_descriptor;
}

}  // namespace

class UdpTransport {
 public:
  UdpTransport(const asio::any_io_executor& strand, const udp::endpoint& server, mumble_crypt::VoiceCrypt crypt,
               UdpVoiceCallbacks callbacks, std::shared_ptr<const base::Clock> clock)
      : clock(std::move(clock)),
        socket(strand),
        server(server),
        crypt(std::move(crypt)),
        asker(this->clock->steady_now()),
        stats(std::make_shared<UdpStats>()),
        outbound(std::make_shared<VoiceQueue>(strand, outbound_voice_capacity)),
        callbacks(std::move(callbacks)),
        tasks(strand) {}

  // Sends the resync request the asker allowed; one info line for the first of a bad spell.
  void request_resync(ResyncReason reason, unsigned requests_since_good) const {
    if (requests_since_good == 1) {
      log().info(logging::texts::udp_resync_requested, to_string(reason));
    } else {
      log().debug(logging::texts::udp_resync_requested, to_string(reason));
    }
    if (callbacks.ask_resync) callbacks.ask_resync();
  }

  // The datagram for one packet: encoded behind room for the header and encrypted. The crypt
  // lock is held for this only: the receive task decrypts under it.
  void seal(const mumble_wire::LegacyVoicePacket& packet, std::vector<std::uint8_t>& datagram) {
    std::lock_guard lock(crypt_mutex);
    datagram.assign(mumble_crypt::kHeaderSize, 0);
    mumble_wire::encode_voice_packet(packet, datagram);
    crypt.encrypt_in_place(datagram);
  }

  const std::shared_ptr<const base::Clock> clock;
  udp::socket socket;
  const udp::endpoint server;
  // The send, receive and ping tasks and the session's resync messages share the crypt state,
  // the asker and the ping times.
  mutable std::mutex crypt_mutex;
  mumble_crypt::VoiceCrypt crypt;
  ResyncAsker asker;
  PingTimes ping_times;
  const std::shared_ptr<UdpStats> stats;
  const std::shared_ptr<VoiceQueue> outbound;
  const UdpVoiceCallbacks callbacks;
  bool tunnelled = false;  // a ping went through the tunnel since UDP last worked (on strand)
  // Held by send_voice_now, and to close the socket. With it: the datagram send_voice_now
  // builds, and whether its last send failed.
  std::mutex direct_mutex;
  std::vector<std::uint8_t> direct_datagram;
  bool direct_failing = false;
  base::TaskGroup tasks;
};

namespace {

asio::awaitable<void> udp_send_task(std::shared_ptr<UdpTransport> transport) {
  std::vector<std::uint8_t> datagram;
  for (;;) {
    auto [closed, packet] = co_await transport->outbound->async_receive(tuple_awaitable);
    if (closed) co_return;
    transport->seal(packet, datagram);
    // The socket is not connected: every datagram names the server.
    auto [error, sent] = co_await transport->socket.async_send_to(asio::buffer(datagram), transport->server,
                                                                   tuple_awaitable);
    if (!error) {
      transport->stats->packets_sent.fetch_add(1);
    } else if (is_cancellation(error)) {
      co_return;
    } else {
      // The datagram's IV is spent; the server's window copes with the gap.
      log().warn(logging::texts::udp_send_failed, error.message());
    }
  }
}

// Decrypts and decodes one datagram; refreshes the crypt counters whatever the outcome.
struct Received {
  mumble_crypt::DecryptResult crypt_result;
  std::optional<mumble_wire::LegacyVoicePacket> packet;
  std::string decode_error;
};

Received open_datagram(UdpTransport& transport, std::vector<std::uint8_t>& datagram) {
  Received received;
  std::optional<ResyncReason> resync;
  unsigned requests_since_good = 0;
  {
    std::lock_guard lock(transport.crypt_mutex);
    received.crypt_result = transport.crypt.decrypt_in_place(datagram);
    const base::SteadyTime now = transport.clock->steady_now();
    if (received.crypt_result.ok()) {
      transport.asker.on_good(now);
    } else if (*received.crypt_result.error != mumble_crypt::DecryptError::Eof) {
      // Too short to be a datagram says nothing about the nonces; the rest may.
      resync = transport.asker.on_failure(now);
      requests_since_good = transport.asker.requests_since_good();
    }
    if (received.crypt_result.ok()) {
      try {
        received.packet = mumble_wire::decode_voice_packet(
            std::span(datagram).subspan(mumble_crypt::kHeaderSize, received.crypt_result.plain_size));
      } catch (const mumble_wire::VoicePacketError& error) {
        received.decode_error = error.what();
      }
    }
  }
  {
    std::lock_guard lock(transport.crypt_mutex);
    transport.stats->good.store(transport.crypt.good());
    transport.stats->late.store(transport.crypt.late());
    transport.stats->lost.store(transport.crypt.lost());
  }
  if (resync) transport.request_resync(*resync, requests_since_good);
  return received;
}

void handle_ping_echo(UdpTransport& transport, const mumble_wire::PingPacket& echo) {
  UdpStats& stats = *transport.stats;
  const base::SteadyTime now = transport.clock->steady_now();
  const base::WallTime wall_now = transport.clock->wall_now();
  const bool was_usable = udp_usable(stats, now);
  std::uint64_t rtt_ms = 0;
  {
    std::lock_guard lock(transport.crypt_mutex);
    rtt_ms = transport.ping_times.rtt_ms(echo.timestamp, now, base::unix_time_us(wall_now));
    transport.asker.on_pong();
  }
  stats.rtt_ms.store(rtt_ms);
  stats.last_pong_ms.store(base::unix_time_ms(wall_now));
  stats.last_pong_at.store(now);
  if (!stats.confirmed.exchange(true)) {
    log().info(logging::texts::udp_confirmed, stats.rtt_ms.load());
  } else if (!was_usable) {
    log().info(logging::texts::udp_back, stats.rtt_ms.load());
  }
  if (transport.tunnelled) {
    // The server goes back to sending us UDP only once audio of ours arrives that way: an
    // empty frame to its loopback target reaches nobody else, and says nothing.
    mumble_wire::AudioPacket back{.target = loopback_target, .payload = mumble_wire::Opus{{}, true}};
    transport.outbound->try_send(boost::system::error_code{}, mumble_wire::LegacyVoicePacket(std::move(back)));
    transport.tunnelled = false;
  }
}

asio::awaitable<void> udp_recv_task(std::shared_ptr<UdpTransport> transport) {
  std::vector<std::uint8_t> buffer(receive_buffer_size);
  std::vector<std::uint8_t> datagram;  // reused: its room stays from one datagram to the next
  datagram.reserve(receive_buffer_size);
  bool reported_other_source = false;
  for (;;) {
    udp::endpoint source;
    auto [error, size] = co_await transport->socket.async_receive_from(asio::buffer(buffer), source, tuple_awaitable);
    if (is_cancellation(error)) co_return;
    if (error) {
      log().warn(logging::texts::udp_recv_failed, error.message());
      continue;
    }
    if (!same_source(source, transport->server) && !reported_other_source) {
      // Said once; the tag, not the address, decides whether a datagram is the server's.
      log().info(logging::texts::udp_replies_from_other_source, format_endpoint(source),
                 format_endpoint(transport->server));
      reported_other_source = true;
    }

    datagram.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    Received received = open_datagram(*transport, datagram);
    if (const auto refusal = received.crypt_result.error) {
      if (*refusal == mumble_crypt::DecryptError::Eof || *refusal == mumble_crypt::DecryptError::Mac) {
        log().debug(logging::texts::udp_packet_refused, mumble_crypt::to_string(*refusal));
      }
      continue;
    }
    if (transport->callbacks.heard) transport->callbacks.heard();
    if (!received.packet) {
      log().debug(logging::texts::udp_packet_unreadable, received.decode_error);
      continue;
    }
    transport->stats->packets_recv.fetch_add(1);
    if (const auto* echo = std::get_if<mumble_wire::PingPacket>(&*received.packet)) {
      handle_ping_echo(*transport, *echo);
      continue;
    }
    // Stamped when the kernel took it (the runtime may have been busy elsewhere since); asked
    // for voice only, so pings and refused datagrams cost no extra call.
    const base::SteadyTime arrived_at = transport->clock->steady_now() - last_datagram_wait(transport->socket);
    if (transport->callbacks.voice) transport->callbacks.voice(ArrivedVoice{std::move(*received.packet), arrived_at});
  }
}

// Looks every second: pings every 4 s while UDP is usable and at every look otherwise,
// says when voice falls back to the tunnel, and lets the asker decide on a resync. Times come
// from the transport's clock; the timer only waits until the next look.
asio::awaitable<void> udp_ping_task(std::shared_ptr<UdpTransport> transport) {
  const base::Clock& clock = *transport->clock;
  asio::steady_timer timer(transport->socket.get_executor());
  const UdpStats& stats = *transport->stats;
  base::SteadyTime next_ping = clock.steady_now();
  bool was_usable = false;
  for (;;) {
    const base::SteadyTime now = clock.steady_now();
    const bool usable = udp_usable(stats, now);
    if (was_usable && !usable) {
      log().info(logging::texts::udp_replies_stopped, base::whole_ms(base::elapsed(stats.last_pong_at.load(), now)));
    }
    was_usable = usable;
    if (!usable || now >= next_ping) {
      const std::uint64_t timestamp_us = base::unix_time_us(clock.wall_now());
      {
        // Noted before the ping is queued, so its echo always finds it.
        std::lock_guard lock(transport->crypt_mutex);
        transport->ping_times.sent(timestamp_us, clock.steady_now());
      }
      auto [closed] = co_await transport->outbound->async_send(error_code{}, mumble_wire::PingPacket{timestamp_us},
                                                               tuple_awaitable);
      if (closed) co_return;
      // The server sends voice to whichever road we last used: over UDP it would send to a
      // listener who tunnels nothing into the outage. Something tunnelled moves it to TCP until
      // our next datagram reaches it.
      if (!usable && stats.confirmed.load() && transport->callbacks.tunnel_ping) {
        transport->callbacks.tunnel_ping(mumble_wire::PingPacket{timestamp_us});
        transport->tunnelled = true;
      }
      next_ping = clock.steady_now() + confirmed_ping_interval;
    }
    std::optional<ResyncReason> resync;
    unsigned requests_since_good = 0;
    {
      std::lock_guard lock(transport->crypt_mutex);
      resync = transport->asker.on_tick(stats.confirmed.load(), stats.last_pong_at.load(), clock.steady_now());
      requests_since_good = transport->asker.requests_since_good();
    }
    if (resync) transport->request_resync(*resync, requests_since_good);
    const auto until_ping = next_ping - clock.steady_now();
    timer.expires_after(std::clamp<std::chrono::steady_clock::duration>(until_ping, {}, probe_interval));
    auto [cancelled] = co_await timer.async_wait(tuple_awaitable);
    if (cancelled) co_return;
  }
}

}  // namespace

asio::awaitable<void> UdpVoiceHandle::close() {
  const std::shared_ptr<UdpTransport> keep = transport;
  if (!keep) co_return;
  keep->tasks.cancel_all();
  keep->outbound->close();
  keep->outbound->cancel();
  {
    // Not while the encoder's thread sends on it: a descriptor closed under a send could be
    // reused by another file by the time the send reaches the system.
    std::lock_guard direct(keep->direct_mutex);
    error_code ignored;
    keep->socket.close(ignored);
  }
  co_await keep->tasks.wait();
}

bool UdpVoiceHandle::send_voice_now(const mumble_wire::LegacyVoicePacket& packet) const {
  UdpTransport& road = *transport;
  std::lock_guard direct(road.direct_mutex);
  if (!road.socket.is_open()) return false;  // closed: the connection is ending
  road.seal(packet, road.direct_datagram);
  const error_code error = send_datagram_now(road.socket, road.direct_datagram, road.server);
  if (!error) {
    road.stats->packets_sent.fetch_add(1);
    road.direct_failing = false;
    return true;
  }
  // The datagram's IV is spent; the server's window copes with the gap. A full socket buffer
  // is a moment's congestion, not a failure worth a line.
  if (error != asio::error::would_block && error != asio::error::try_again && !road.direct_failing) {
    log().warn(logging::texts::udp_send_failed, error.message());
    road.direct_failing = true;
  }
  return false;
}

std::array<std::uint8_t, 16> UdpVoiceHandle::encrypt_iv() const {
  std::lock_guard lock(transport->crypt_mutex);
  return transport->crypt.encrypt_iv();
}

bool UdpVoiceHandle::set_decrypt_iv(std::span<const std::uint8_t, 16> server_nonce) const {
  std::lock_guard lock(transport->crypt_mutex);
  if (std::equal(server_nonce.begin(), server_nonce.end(), transport->crypt.decrypt_iv().begin())) return false;
  transport->crypt.set_decrypt_iv(server_nonce);
  return true;
}

UdpVoiceHandle open_udp_voice(const asio::any_io_executor& strand, const udp::endpoint& server,
                              const UdpVoiceKeys& keys, UdpVoiceCallbacks callbacks,
                              std::shared_ptr<const base::Clock> clock) {
  if (!clock) clock = base::machine_clock();
  auto crypt = mumble_crypt::VoiceCrypt::from_crypt_setup(keys.key, keys.client_nonce, keys.server_nonce);
  if (!crypt) throw std::invalid_argument("udp voice keys must be 16 bytes each");

  const udp::endpoint bind_address(server.address().is_v6() ? udp::v6() : udp::v4(), 0);
  auto transport = std::make_shared<UdpTransport>(strand, server, std::move(*crypt), std::move(callbacks), std::move(clock));
  try {
    transport->socket.open(bind_address.protocol());
    transport->socket.bind(bind_address);
    // send_voice_now must never wait, and on Windows only the socket's mode says so.
    transport->socket.non_blocking(true);
    keep_receive_times(transport->socket);
  } catch (const boost::system::system_error& error) {
    try {
      throw std::runtime_error(error.code().message());
    } catch (...) {
      std::throw_with_nested(std::runtime_error("bind udp " + format_endpoint(bind_address)));
    }
  }

  transport->tasks.spawn(udp_send_task(transport));
  transport->tasks.spawn(udp_recv_task(transport));
  transport->tasks.spawn(udp_ping_task(transport));
  log().info(logging::texts::udp_socket_opened, format_endpoint(server));
  return UdpVoiceHandle{transport->stats, transport};
}

std::string format_endpoint(const udp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

std::uint64_t rtt_ms_from_echo(std::uint64_t now_us, std::uint64_t timestamp_us) {
  return now_us > timestamp_us ? (now_us - timestamp_us) / 1000 : 0;
}

void PingTimes::sent(std::uint64_t timestamp_us, base::SteadyTime at) {
  sent_[next_] = Sent{timestamp_us, at, true};
  next_ = (next_ + 1) % sent_.size();
}

std::uint64_t PingTimes::rtt_ms(std::uint64_t timestamp_us, base::SteadyTime now, std::uint64_t wall_now_us) const {
  // Newest first: two pings with one timestamp (a wall clock that stood still) give the
  // shorter time.
  for (std::size_t back = 1; back <= sent_.size(); ++back) {
    const Sent& ping = sent_[(next_ + sent_.size() - back) % sent_.size()];
    if (ping.used && ping.timestamp_us == timestamp_us) return base::whole_ms(base::elapsed(ping.at, now));
  }
  return rtt_ms_from_echo(wall_now_us, timestamp_us);
}

}  // namespace vorna::udp_voice
