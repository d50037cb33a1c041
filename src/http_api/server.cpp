#include "http_api/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "http_api/cors.h"
#include "http_api/listener_address_use.h"
#include "http_api/request_head.h"
#include "http_api/request_plan.h"
#include "http_api/responses.h"

namespace vorna::http_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Once a request's first bytes are in, the rest of its header and its body must follow within
// this time; a client that stops halfway can't hold the connection (or a shutdown) forever.
constexpr auto request_read_limit = std::chrono::seconds(30);
// After the stop, a request still arriving gets this long to finish before its connection closes.
constexpr auto stop_read_grace = std::chrono::seconds(3);

struct HttpServer::Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)), grace(stream.get_executor()) {}
  beast::tcp_stream stream;
  // Touched only on the connection's strand.
  enum class Phase { idle, reading, answering };
  Phase phase = Phase::idle;
  asio::steady_timer grace;
};

namespace {

tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::address_v4::loopback(), port};
}

// A handler that throws answers 500 with its message, and the connection carries on.
asio::awaitable<Response> run_handler(const Route& route, const Request& request) {
  std::optional<std::string> failure;
  try {
    if (!route.async_handler) co_return route.handler(request);
    auto answering = route.async_handler(request);
    co_return co_await std::move(answering);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  co_return text_response(http::status::internal_server_error, *failure);
}

// Every answer carries the CORS headers; a route's own headers may override them.
http::response<http::string_body> to_reply(Response response, unsigned version, bool keep_alive) {
  http::response<http::string_body> reply{response.status, version};
  add_cors_headers(reply);
  for (auto& [field, value] : response.extra_headers) reply.set(field, value);
  if (!response.content_type.empty()) reply.set(http::field::content_type, response.content_type);
  reply.body() = std::move(response.body);
  reply.keep_alive(keep_alive);
  reply.prepare_payload();
  return reply;
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, std::uint16_t port, Router router)
    : io_(io), acceptor_(asio::make_strand(io)), router_(std::move(router)) {
  const tcp::endpoint endpoint = loopback(port);
  acceptor_.open(endpoint.protocol());
  claim_address(acceptor_);
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

HttpServer::~HttpServer() = default;

tcp::endpoint HttpServer::local_endpoint() const { return acceptor_.local_endpoint(); }

void HttpServer::stop() {
  stopping_ = true;
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  std::lock_guard lock(connections_mutex_);
  for (const auto& connection : connections_) {
    asio::post(connection->stream.get_executor(), [connection] {
      // The connection may have closed its socket since: cancelling then is a no-op, not an error.
      boost::system::error_code ignored;
      if (connection->phase == Connection::Phase::idle) {
        connection->stream.socket().cancel(ignored);
      } else if (connection->phase == Connection::Phase::reading) {
        // A request still arriving may finish within the grace; one stuck halfway is cut off.
        connection->grace.expires_after(stop_read_grace);
        connection->grace.async_wait([connection](const boost::system::error_code& error) {
          boost::system::error_code closed_meanwhile;
          if (!error && connection->phase == Connection::Phase::reading) connection->stream.socket().cancel(closed_meanwhile);
        });
      }
    });
  }
}

asio::awaitable<void> HttpServer::serve() {
  // The accept loop runs on the acceptor's strand, where stop() closes the acceptor.
  co_await asio::co_spawn(acceptor_.get_executor(), accept_until_stopped(), asio::use_awaitable);
}

asio::awaitable<void> HttpServer::accept_until_stopped() {
  while (!stopping_) {
    auto [error, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), use_tuple);
    if (error) {
      if (stopping_) break;
      // Out of descriptors and the like: a moment later the listener may work again.
      asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard lock(connections_mutex_);
      connections_.insert(connection);
    }
    asio::co_spawn(connection->stream.get_executor(), serve_connection(connection), asio::detached);
  }

  // Drain: requests in flight finish, then their connections close on their own.
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(connections_mutex_);
      if (connections_.empty()) break;
    }
    poll.expires_after(std::chrono::milliseconds(10));
    co_await poll.async_wait(use_tuple);
  }
}

asio::awaitable<void> HttpServer::serve_connection(std::shared_ptr<Connection> connection) {
  beast::tcp_stream& stream = connection->stream;
  beast::flat_buffer buffer;
  bool body_left_unread = false;
  const auto read_deadline = [this, &stream] { stream.expires_after(stopping_ ? stop_read_grace : request_read_limit); };

  for (;;) {
    if (buffer.size() == 0) {
      if (stopping_) break;
      // Reading the first bytes ourselves (rather than waiting for readability) saves a
      // trip through the reactor per request on busy keep-alive connections.
      connection->phase = Connection::Phase::idle;
      auto [read_error, n] = co_await stream.socket().async_read_some(buffer.prepare(4096), use_tuple);
      if (read_error) break;
      buffer.commit(n);
    }
    connection->phase = Connection::Phase::reading;

    http::request_parser<http::string_body> parser;
    // The size is judged once the header says which answer applies (a 404 isn't a 413).
    parser.body_limit(boost::none);
    read_deadline();
    auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (header_error) {
      std::optional<Response> refusal = header_refusal(header_error);
      if (!refusal) break;  // closed, timed out or malformed: drop the connection quietly
      connection->phase = Connection::Phase::answering;
      stream.expires_never();
      auto reply = to_reply(std::move(*refusal), 11, false);
      co_await http::async_write(stream, reply, use_tuple);
      body_left_unread = true;  // the rest of the header, and any body, are still coming
      break;
    }

    const auto& request = parser.get();
    const TargetParts target = split_target(request.target());
    // The answer, or the route that gives it, and what becomes of the body, all from the header.
    RequestPlan plan = plan_request(router_, request_head(parser, target));
    bool keep_alive = request.keep_alive();

    if (plan.body == BodyStep::leave_unread) {
      keep_alive = false;
      body_left_unread = !parser.is_done();
    } else {
      parser.body_limit(max_body_bytes);
      if (plan.body == BodyStep::continue_then_read) {
        http::response<http::empty_body> go_on{http::status::continue_, request.version()};
        auto [continue_error, n] = co_await http::async_write(stream, go_on, use_tuple);
        if (continue_error) break;
      }
      read_deadline();
      auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, use_tuple);
      if (body_error) {
        keep_alive = false;  // the stream is out of step with the requests now
        body_left_unread = body_error == http::error::body_limit;
        if (plan.refuse_failed_body) {
          plan.answer = body_error == http::error::body_limit ? payload_too_large_response()
                                                              : body_read_failed_response(body_error.message());
        }
      }
    }
    connection->phase = Connection::Phase::answering;
    stream.expires_never();

    Response response;
    if (plan.answer) {
      response = std::move(*plan.answer);
    } else {
      const Request routed{request.method(), target.path, request.body()};
      auto answering = run_handler(*plan.route, routed);
      response = co_await std::move(answering);
    }
    auto reply = to_reply(std::move(response), request.version(), keep_alive && !stopping_);
    auto [write_error, written] = co_await http::async_write(stream, reply, use_tuple);
    if (write_error || !reply.keep_alive()) break;
  }

  // Lingering close: a client still uploading a refused body would otherwise get a reset
  // instead of our answer. Read and drop what it sends for a moment, then close.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  for (std::size_t drained = 0; body_left_unread && drained < 64 * max_body_bytes;) {
    auto [drain_error, n] = co_await stream.async_read_some(buffer.prepare(64 * 1024), use_tuple);
    if (drain_error) break;
    drained += n;
  }
  stream.socket().close(ignored);
  connection->grace.cancel();
  std::lock_guard lock(connections_mutex_);
  connections_.erase(connection);
}

}  // namespace vorna::http_api
