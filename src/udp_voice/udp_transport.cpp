#include "udp_voice/udp_transport.h"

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

#include "base/task_group.h"
#include "base/wall_clock.h"
#include "logging/log.h"
#include "logging/log_texts.h"
#include "mumble_crypt/voice_crypt.h"

namespace vorna::udp_voice {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr auto probe_interval = std::chrono::seconds(1);
constexpr auto confirmed_ping_interval = std::chrono::seconds(4);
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
               std::shared_ptr<VoiceQueue> voice_in, std::function<void()> heard)
      : socket(strand),
        server(server),
        crypt(std::move(crypt)),
        stats(std::make_shared<UdpStats>()),
        outbound(std::make_shared<VoiceQueue>(strand, outbound_voice_capacity)),
        voice_in(std::move(voice_in)),
        heard(std::move(heard)),
        tasks(strand) {}

  udp::socket socket;
  const udp::endpoint server;
  std::mutex crypt_mutex;  // the send and receive tasks share the crypt state
  mumble_crypt::VoiceCrypt crypt;
  const std::shared_ptr<UdpStats> stats;
  const std::shared_ptr<VoiceQueue> outbound;
  const std::shared_ptr<VoiceQueue> voice_in;
  const std::function<void()> heard;
  base::TaskGroup tasks;
};

namespace {

asio::awaitable<void> udp_send_task(std::shared_ptr<UdpTransport> transport) {
  std::vector<std::uint8_t> datagram;
  for (;;) {
    auto [closed, packet] = co_await transport->outbound->async_receive(tuple_awaitable);
    if (closed) co_return;
    {
      std::lock_guard lock(transport->crypt_mutex);
      datagram.assign(mumble_crypt::kHeaderSize, 0);
      mumble_wire::encode_voice_packet(packet, datagram);
      transport->crypt.encrypt_in_place(datagram);
    }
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
  {
    std::lock_guard lock(transport.crypt_mutex);
    received.crypt_result = transport.crypt.decrypt_in_place(datagram);
    if (received.crypt_result.ok()) {
      try {
        received.packet = mumble_wire::decode_voice_packet(
            std::span(datagram).subspan(mumble_crypt::kHeaderSize, received.crypt_result.plain_size));
      } catch (const mumble_wire::VoicePacketError& error) {
        received.decode_error = error.what();
      }
    }
  }
  std::lock_guard lock(transport.crypt_mutex);
  transport.stats->good.store(transport.crypt.good());
  transport.stats->late.store(transport.crypt.late());
  transport.stats->lost.store(transport.crypt.lost());
  return received;
}

void handle_ping_echo(UdpStats& stats, const mumble_wire::PingPacket& echo) {
  stats.rtt_ms.store(rtt_ms_from_echo(base::unix_time_us(), echo.timestamp));
  stats.last_pong_ms.store(base::unix_time_ms());
  if (!stats.confirmed.exchange(true)) {
    log().info(logging::texts::udp_confirmed, stats.rtt_ms.load());
  }
}

asio::awaitable<void> udp_recv_task(std::shared_ptr<UdpTransport> transport) {
  std::vector<std::uint8_t> buffer(receive_buffer_size);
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

    std::vector<std::uint8_t> datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    Received received = open_datagram(*transport, datagram);
    if (const auto refusal = received.crypt_result.error) {
      if (*refusal == mumble_crypt::DecryptError::Eof || *refusal == mumble_crypt::DecryptError::Mac) {
        log().debug(logging::texts::udp_packet_refused, mumble_crypt::to_string(*refusal));
      }
      continue;
    }
    if (transport->heard) transport->heard();
    if (!received.packet) {
      log().debug(logging::texts::udp_packet_unreadable, received.decode_error);
      continue;
    }
    transport->stats->packets_recv.fetch_add(1);
    if (const auto* echo = std::get_if<mumble_wire::PingPacket>(&*received.packet)) {
      handle_ping_echo(*transport->stats, *echo);
      continue;
    }
    auto [closed] = co_await transport->voice_in->async_send(error_code{}, std::move(*received.packet),
                                                             tuple_awaitable);
    if (closed) co_return;  // the session is gone
  }
}

asio::awaitable<void> udp_ping_task(std::shared_ptr<UdpTransport> transport) {
  asio::steady_timer timer(transport->socket.get_executor());
  for (;;) {
    auto [closed] = co_await transport->outbound->async_send(error_code{}, mumble_wire::PingPacket{base::unix_time_us()},
                                                             tuple_awaitable);
    if (closed) co_return;
    timer.expires_after(transport->stats->confirmed.load() ? confirmed_ping_interval : probe_interval);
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
  error_code ignored;
  keep->socket.close(ignored);
  co_await keep->tasks.wait();
}

UdpVoiceHandle open_udp_voice(const asio::any_io_executor& strand, const udp::endpoint& server,
                              const UdpVoiceKeys& keys, std::shared_ptr<VoiceQueue> voice_in,
                              std::function<void()> heard) {
  auto crypt = mumble_crypt::VoiceCrypt::from_crypt_setup(keys.key, keys.client_nonce, keys.server_nonce);
  if (!crypt) throw std::invalid_argument("udp voice keys must be 16 bytes each");

  const udp::endpoint bind_address(server.address().is_v6() ? udp::v6() : udp::v4(), 0);
  auto transport = std::make_shared<UdpTransport>(strand, server, std::move(*crypt), std::move(voice_in),
                                                  std::move(heard));
  try {
    transport->socket.open(bind_address.protocol());
    transport->socket.bind(bind_address);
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
  return UdpVoiceHandle{transport->outbound, transport->stats, transport};
}

std::string format_endpoint(const udp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

std::uint64_t rtt_ms_from_echo(std::uint64_t now_us, std::uint64_t timestamp_us) {
  return now_us > timestamp_us ? (now_us - timestamp_us) / 1000 : 0;
}

}  // namespace vorna::udp_voice
