#include "mumble_client/session.h"

#include <atomic>
#include <stdexcept>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "base/task_group.h"
#include "logging/log.h"
#include "logging/log_texts.h"
#include "mumble_client/announcements.h"
#include "mumble_client/session_audio.h"
#include "mumble_client/session_events.h"
#include "mumble_client/session_queues.h"
#include "mumble_client/session_tasks.h"
#include "mumble_client/voice_by_place.h"
#include "mumble_client/voice_sender.h"
#include "mumble_wire/control_builders.h"
#include "mumble_wire/control_reader.h"
#include "mumble_wire/control_writer.h"

namespace vorna::mumble_client {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr auto alive_interval = std::chrono::seconds(30);
// The read loop needs only one message of look-ahead from the control channel.
constexpr std::size_t control_in_capacity = 1;

spdlog::logger& log() { return logging::get(logging::Target::mumble_client); }

// An error named after the step that failed, with what went wrong as its cause.
[[noreturn]] void fail(const std::string& step, const std::string& cause) {
  try {
    throw std::runtime_error(cause);
  } catch (...) {
    std::throw_with_nested(std::runtime_error(step));
  }
}

// What the control channel delivers to the read loop: a message, the clean end of the
// stream (neither field set), or the failure that ended it.
struct ControlInbound {
  std::optional<mumble_wire::ControlMessage> message;
  std::optional<std::string> failure;
};
using ControlInQueue = asio::experimental::concurrent_channel<void(error_code, ControlInbound)>;

// Everything one connection owns. It lives in run_connection's frame, which outlives every
// task of the connection.
struct Connection {
  Connection(asio::any_io_executor strand, SessionConfig config, state::SessionShared shared)
      : strand(strand),
        config(std::move(config)),
        shared(std::move(shared)),
        resolver(strand),
        udp_slot(base::make_shared_guarded<std::shared_ptr<udp_voice::UdpVoiceHandle>>()),
        tasks(strand) {
    mark_heard();
  }

  void mark_heard() { last_heard.store(SteadyClock::now().time_since_epoch().count()); }
  SteadyClock::time_point heard_at() const {
    return SteadyClock::time_point(SteadyClock::duration(last_heard.load()));
  }

  asio::any_io_executor strand;
  const SessionConfig config;
  const state::SessionShared shared;
  std::atomic<SteadyClock::rep> last_heard{0};
  tcp::resolver resolver;
  std::unique_ptr<PinnedTlsClient> tls;
  std::unique_ptr<TlsStream> stream;
  mumble_wire::ControlReader reader;
  mumble_wire::ControlWriter writer;
  std::shared_ptr<ControlQueue> control_out;
  std::shared_ptr<ControlInQueue> control_in;
  UdpSlot udp_slot;
  std::shared_ptr<PlaceRouting> routing = std::make_shared<PlaceRouting>();
  // Received voice: a fresh intake every connection, and this connection's Mixer.
  ReceivedVoice received_voice;
  base::TaskGroup tasks;
};

asio::awaitable<tcp::socket> connect_tcp(Connection& connection, const std::string& addr) {
  const auto& config = connection.config;
  auto [resolve_error, endpoints] =
      co_await connection.resolver.async_resolve(config.host, std::to_string(config.port), tuple_awaitable);
  if (resolve_error) fail("connect " + addr, resolve_error.message());
  if (endpoints.empty()) fail("connect " + addr, "could not resolve to any address");
  tcp::socket socket(connection.strand);
  // Every resolved address in order; the error of the last one is the one reported.
  auto [connect_error, connected] = co_await asio::async_connect(socket, endpoints, tuple_awaitable);
  if (connect_error) fail("connect " + addr, connect_error.message());
  co_return socket;
}

asio::awaitable<void> secure(Connection& connection, tcp::socket socket) {
  const std::string& host = connection.config.host;
  connection.tls = std::make_unique<PinnedTlsClient>(connection.config.expected_sha256);
  connection.stream = std::make_unique<TlsStream>(std::move(socket), connection.tls->context());

  const ServerName server_name = classify_server_name(host);
  if (const auto* invalid = std::get_if<InvalidDnsName>(&server_name)) {
    throw std::runtime_error(fmt::format("invalid dns name {}: {}", host, invalid->reason));
  }
  if (const auto* dns_name = std::get_if<std::string>(&server_name)) {
    // Server name indication only for names; an address literal is sent without one.
    SSL_set_tlsext_host_name(connection.stream->native_handle(), dns_name->c_str());
  }

  auto [handshake_error] = co_await connection.stream->async_handshake(asio::ssl::stream_base::client,
                                                                       tuple_awaitable);
  if (handshake_error) {
    fail("tls handshake", connection.tls->refusal().value_or(handshake_error.message()));
  }
  connection.mark_heard();
  log().info(logging::texts::tls_handshake_ok);
}

asio::awaitable<void> send_first(Connection& connection, const mumble_wire::ControlMessage& message, const char* step) {
  error_code failure;
  try {
    co_await connection.writer.write(*connection.stream, message);
  } catch (const boost::system::system_error& error) {
    failure = error.code();
  }
  if (failure) fail(step, failure.message());
}

// Reads the control channel for the read loop; ends after handing over the end of the
// stream or its failure.
asio::awaitable<void> control_read_task(Connection& connection) {
  for (;;) {
    ControlInbound item;
    try {
      // Any bytes count as the server being there, not only a whole message.
      if (auto message = co_await connection.reader.read(*connection.stream, [&connection] { connection.mark_heard(); })) {
        item.message = std::move(message);
      }
    } catch (const boost::system::system_error& error) {
      if (error.code() == asio::error::operation_aborted) throw;
      item.failure = error.code().message();
    } catch (const std::exception& error) {
      item.failure = error.what();
    }
    const bool last = !item.message;
    auto [closed] = co_await connection.control_in->async_send(error_code{}, std::move(item), tuple_awaitable);
    if (closed || last) co_return;
  }
}

// Handles the control channel's messages in order. (Voice over UDP does not come this way:
// the transport hands it to the mix as it arrives.)
asio::awaitable<void> read_loop(Connection& connection, SessionContext& context) {
  std::uint64_t packets_read = 0;
  auto last_alive = SteadyClock::now();
  for (;;) {
    auto [error, control] = co_await connection.control_in->async_receive(tuple_awaitable);
    if (error) throw boost::system::system_error(asio::error::operation_aborted);
    if (!control.message) {
      if (control.failure) {
        log().error(logging::texts::stream_read_failed, packets_read, *control.failure);
        throw std::runtime_error("stream read: " + *control.failure);
      }
      log().warn(logging::texts::connection_closed_normally, packets_read);
      co_return;
    }
    ++packets_read;
    if (const auto now = SteadyClock::now(); now - last_alive >= alive_interval) {
      log().info(logging::texts::connection_alive, packets_read);
      last_alive = now;
    }
    handle_control_message(*control.message, context);
  }
}

// The connection's steps in order, then its read loop.
asio::awaitable<void> connect_and_run(Connection& connection) {
  const SessionConfig& config = connection.config;
  init_tls_provider();
  const std::string addr = fmt::format("{}:{}", config.host, config.port);
  log().info(logging::texts::connecting_to, addr, config.username);

  tcp::socket socket = co_await connect_tcp(connection, addr);
  error_code peer_error;
  const tcp::endpoint peer = socket.remote_endpoint(peer_error);
  if (peer_error) fail("peer_addr", peer_error.message());

  co_await secure(connection, std::move(socket));
  // Session ids belong to one connection; the server names every user again after we
  // authenticate, and the ids of the last connection must not fill the roster.
  connection.shared.roster->new_connection();

  co_await send_first(connection, mumble_wire::make_version(), "send Version");
  co_await send_first(connection, mumble_wire::make_authenticate(config.username), "send Authenticate");
  log().info(logging::texts::authenticate_sent);

  auto setting_up = set_up_session_audio(connection.shared, connection.config.audio);
  const SessionAudio audio = co_await std::move(setting_up);
  // The usual rate until the server says how much voice it lets a player send.
  const auto voice_bitrate = std::make_shared<audio::VoiceBitrate>(audio::opus_bitrate);
  connection.control_out = std::make_shared<ControlQueue>(connection.strand, control_writer_capacity);
  connection.control_in = std::make_shared<ControlInQueue>(connection.strand, control_in_capacity);

  connection.tasks.spawn(control_writer_task(*connection.stream, connection.writer, connection.control_out));
  // Until the server's welcome says otherwise, our voice goes to the channel as it always has.
  set_routing(*connection.routing, *connection.shared.diag, {});
  auto sender = std::make_shared<VoiceSender>(connection.control_out, connection.udp_slot, connection.shared,
                                              connection.routing);
  connection.tasks.spawn(audio::encoder_task(
      audio.capture_queue, [sender](const audio::EncodedVoice& frame) { return sender->send(frame); }, voice_bitrate));
  log().info(logging::texts::mic_capture_task_started);
  connection.received_voice.mixer = audio.mixer;
  connection.tasks.spawn(tcp_ping_task(connection.control_out, connection.shared.diag, connection.udp_slot));
  const RepeatRecipients repeat_to = [routing = connection.routing] { return routing->repeat_to.get(); };
  connection.tasks.spawn(range_announce_task(connection.control_out, connection.shared.voice_range, repeat_to));
  connection.tasks.spawn(cell_announce_task(connection.control_out, connection.shared.position, repeat_to));
  connection.tasks.spawn(voice_by_place_task(connection.control_out, connection.shared, connection.routing));
  connection.tasks.spawn(control_read_task(connection));

  SessionContext context{connection.shared, connection.strand, asio::ip::udp::endpoint(peer.address(), peer.port()),
                         connection.udp_slot, connection.control_out,
                         [&connection] { connection.mark_heard(); },
                         connection.received_voice, *connection.routing, *voice_bitrate};
  co_await read_loop(connection, context);
}

// Completes once nothing has come from the server for the configured time.
asio::awaitable<void> watch_for_silence(Connection& connection) {
  asio::steady_timer timer(connection.strand);
  for (;;) {
    const auto deadline = connection.heard_at() + connection.config.silence_limit;
    if (SteadyClock::now() >= deadline) break;
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // A lookup that is still running may not listen to cancellation.
  connection.resolver.cancel();
}

// Stops every task of the connection, the UDP transport with them, and closes the socket.
asio::awaitable<void> tear_down(Connection& connection) {
  connection.tasks.cancel_all();
  for (const auto& queue : {connection.control_out}) {
    if (queue) {
      queue->close();
      queue->cancel();
    }
  }
  if (connection.control_in) {
    connection.control_in->close();
    connection.control_in->cancel();
  }
  if (auto udp = connection.udp_slot->get()) {
    connection.udp_slot->set(nullptr);
    co_await udp->close();
  }
  co_await connection.tasks.wait();
  if (connection.stream) {
    error_code ignored;
    connection.stream->lowest_layer().close(ignored);
  }
}

asio::awaitable<void> run_connection(SessionConfig config, state::SessionShared shared) {
  const auto strand = co_await asio::this_coro::executor;
  Connection connection(strand, std::move(config), std::move(shared));

  auto [order, run_failure, watch_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(strand, connect_and_run(connection), asio::deferred),
          asio::co_spawn(strand, watch_for_silence(connection), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)watch_failure;  // only ever the cancellation that follows the connection's end

  // When the bridge shuts down the whole session is cancelled; the connection is still torn
  // down in order (its tasks refer to it), and only then does the cancellation go on up.
  const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  co_await asio::this_coro::reset_cancellation_state();
  co_await tear_down(connection);
  if (cancelled != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (order[0] == 1) throw std::runtime_error(silence_message(connection.config.silence_limit));
  if (run_failure) std::rethrow_exception(run_failure);
}

}  // namespace

std::string silence_message(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("server silent for {}s", limit.count() / 1000);
  return fmt::format("server silent for {}ms", limit.count());
}

asio::awaitable<void> run_session(SessionConfig config, state::SessionShared shared) {
  // One strand per connection: its tasks share the TLS stream, the queues and the timers.
  // A caller that runs on a strand already (the reconnect loop) lends it. A cancellation that
  // crosses from one strand to another is posted, and Boost 1.81 posts it with a pointer into
  // the operation, which a connection ending at that moment has already freed; on the same
  // strand it is delivered at once.
  const auto executor = co_await asio::this_coro::executor;
  const auto strand = executor.target<asio::strand<asio::any_io_executor>>() != nullptr
                          ? executor
                          : asio::any_io_executor(asio::make_strand(executor));
  co_await asio::co_spawn(strand, run_connection(std::move(config), std::move(shared)), asio::use_awaitable);
}

}  // namespace vorna::mumble_client
