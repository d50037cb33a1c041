#include "http_api/connection.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <string>

#include "http_api/cors.h"
#include "http_api/request_head.h"
#include "http_api/request_plan.h"
#include "http_api/responses.h"

namespace vorna::http_api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// One request on its way to its answer.
struct Connection::Exchange {
  http::request_parser<http::string_body> parser;
  TargetParts target;  // views into the parser's header
  RequestPlan plan;
  bool keep_alive = false;
};

namespace {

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

// The reply views the response's text, which must outlive its write: a body that several
// answers share goes out without a copy. The CORS headers go only where the plan allows them; a
// route's own headers may override them.
using Reply = http::response<http::span_body<const char>>;

Reply to_reply(const Response& response, unsigned version, bool keep_alive, bool cors) {
  Reply reply{response.status, version};
  if (cors) add_cors_headers(reply);
  for (const auto& [field, value] : response.extra_headers) reply.set(field, value);
  if (!response.content_type.empty()) reply.set(http::field::content_type, response.content_type);
  const std::string_view text = response.text();
  reply.body() = {text.data(), text.size()};
  reply.keep_alive(keep_alive);
  reply.prepare_payload();
  return reply;
}

}  // namespace

Connection::Connection(tcp::socket socket, const Router& router, const ServerLimits& limits)
    : stream_(std::move(socket)), router_(router), limits_(limits), grace_(stream_.get_executor()) {
  enter(Phase::idle);
}

void Connection::start(std::function<void()> on_end) {
  asio::co_spawn(executor(), serve(),
                 asio::bind_cancellation_slot(abort_signal_.slot(),
                                              [self = shared_from_this(), on_end = std::move(on_end)](std::exception_ptr) {
                                                // However serving ended, the socket closes with it.
                                                self->ended_ = true;
                                                self->stream_.close();
                                                self->grace_.cancel();
                                                on_end();
                                              }));
}

std::optional<Connection::Clock::time_point> Connection::waiting_on_client_since() const {
  const std::int64_t since = waiting_since_.load(std::memory_order_relaxed);
  if (since == not_waiting) return std::nullopt;
  return Clock::time_point(Clock::duration(since));
}

void Connection::enter(Phase phase) {
  phase_ = phase;
  waiting_since_.store(phase == Phase::answering ? not_waiting : Clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
}

void Connection::wind_down() {
  if (ended_) return;
  closing_ = true;
  // What is left of the request arriving now (after a "100 Continue", its body) gets the grace.
  read_cutoff_ = std::min(read_cutoff_, Clock::now() + limits_.stop_read_grace);
  if (phase_ == Phase::idle) {
    stream_.cancel();
  } else if (phase_ == Phase::reading) {
    // The read under way keeps the deadline it started with: cut it at the new one.
    grace_.expires_at(read_cutoff_);
    grace_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
      const auto self = weak.lock();
      if (!error && self && self->phase_ == Phase::reading) self->stream_.cancel();
    });
  }
}

void Connection::evict() {
  if (ended_) return;
  closing_ = true;
  if (phase_ != Phase::answering) close_now();
}

void Connection::close_now() {
  // Cancel first: under Wine, closing the socket does not end a send the client never takes,
  // and whoever waits for this connection to end would wait for ever.
  boost::system::error_code ignored;
  stream_.socket().cancel(ignored);
  stream_.close();
}

void Connection::abort() {
  if (ended_) return;
  closing_ = true;
  close_now();
  grace_.cancel();
  abort_signal_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Connection::serve() {
  while (co_await await_request()) {
    Exchange exchange;
    if (!co_await read_head(exchange)) break;
    if (!co_await read_body(exchange)) break;
    if (!co_await answer(exchange)) break;
  }
  co_await linger();
}

// True once the next request's first bytes are in; false when the connection is to close.
asio::awaitable<bool> Connection::await_request() {
  if (closing_) co_return false;
  if (buffer_.size() == 0) {
    enter(Phase::idle);
    stream_.expires_after(limits_.idle);
    // Reading the first bytes ourselves (rather than waiting for readability) saves a trip
    // through the reactor per request on busy keep-alive connections.
    auto [error, n] = co_await stream_.async_read_some(buffer_.prepare(4096), use_tuple);
    if (error) co_return false;
    buffer_.commit(n);
  }
  enter(Phase::reading);
  read_cutoff_ = Clock::now() + limits_.request;
  // Stopped while the first bytes were on their way: the request still gets its grace.
  if (closing_) read_cutoff_ = std::min(read_cutoff_, Clock::now() + limits_.stop_read_grace);
  co_return true;
}

// Reads the header and plans the answer; false when the header could not be read. A header we
// refuse to read on is answered here, and the connection closes after it.
asio::awaitable<bool> Connection::read_head(Exchange& exchange) {
  // The size is judged once the header says which answer applies (a 404 isn't a 413).
  exchange.parser.body_limit(boost::none);
  stream_.expires_at(read_cutoff_);
  auto [error, n] = co_await http::async_read_header(stream_, buffer_, exchange.parser, use_tuple);
  if (error) {
    std::optional<Response> refusal = header_refusal(error);
    if (!refusal) co_return false;  // closed, timed out or malformed: drop the connection quietly
    // Who called is unknown, so the answer carries no CORS headers.
    auto reply = to_reply(*refusal, 11, false, false);
    co_await write(reply);
    body_left_unread_ = true;  // the rest of the header, and any body, are still coming
    co_return false;
  }
  const auto& request = exchange.parser.get();
  exchange.target = split_target(request.target());
  // The answer, or the route that gives it, and what becomes of the body, all from the header.
  exchange.plan = plan_request(router_, request_head(exchange.parser, exchange.target));
  exchange.keep_alive = request.keep_alive();
  co_return true;
}

// Reads the body, leaves it on the wire, or turns a body that failed into the answer; false
// when the connection broke off.
asio::awaitable<bool> Connection::read_body(Exchange& exchange) {
  auto& parser = exchange.parser;
  RequestPlan& plan = exchange.plan;
  if (plan.body == BodyStep::leave_unread) {
    exchange.keep_alive = false;
    body_left_unread_ = !parser.is_done();
    co_return true;
  }
  parser.body_limit(max_body_bytes);
  if (plan.body == BodyStep::continue_then_read) {
    http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
    if (!co_await write(go_on)) co_return false;
    enter(Phase::reading);
  }
  stream_.expires_at(read_cutoff_);
  auto [error, n] = co_await http::async_read(stream_, buffer_, parser, use_tuple);
  if (error) {
    exchange.keep_alive = false;  // the stream is out of step with the requests now
    body_left_unread_ = error == http::error::body_limit;
    if (plan.refuse_failed_body) {
      plan.answer = error == http::error::body_limit ? payload_too_large_response()
                                                     : body_read_failed_response(error.message());
    }
  }
  co_return true;
}

// Makes the answer and sends it; true when the connection waits for another request.
asio::awaitable<bool> Connection::answer(Exchange& exchange) {
  enter(Phase::answering);
  const auto& request = exchange.parser.get();
  Response response;
  if (exchange.plan.answer) {
    response = std::move(*exchange.plan.answer);
  } else {
    const Request routed{request.method(), exchange.target.path, request.body()};
    auto answering = run_handler(*exchange.plan.route, routed);
    response = co_await std::move(answering);
  }
  // Asked after the handler: the server may have begun to stop meanwhile.
  const bool keep_alive = exchange.keep_alive && !closing_;
  auto reply = to_reply(response, request.version(), keep_alive, exchange.plan.cors_headers);
  const bool written = co_await write(reply);
  co_return written && keep_alive;
}

// Lingering close: a client still uploading a refused body would otherwise get a reset
// instead of our answer. Read and drop what it sends for a moment, then close.
asio::awaitable<void> Connection::linger() {
  enter(Phase::closing);
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(limits_.linger);
  for (std::size_t drained = 0; body_left_unread_ && drained < 64 * max_body_bytes;) {
    auto [error, n] = co_await stream_.async_read_some(buffer_.prepare(64 * 1024), use_tuple);
    if (error) break;
    drained += n;
  }
  stream_.close();
}

// Sends one message; the client must take it within the write limit.
template <class Message>
asio::awaitable<bool> Connection::write(Message& message) {
  enter(Phase::writing);
  stream_.expires_after(limits_.write);
  auto [error, n] = co_await http::async_write(stream_, message, use_tuple);
  co_return !error;
}

}  // namespace vorna::http_api
