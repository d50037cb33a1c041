#pragma once
// One client's connection to the HTTP server: its socket, on a strand of its own, and the
// coroutine that serves it request after request (keep-alive) in four steps: the request's
// header, its body, the answer, and at the end the lingering close. Every wait on the client
// has a deadline (server_limits.h).
//
// HttpServer (server.h) creates it on accept and start()s it; from the server's strand it reads
// waiting_on_client_since() to choose whom to close at the cap, and it posts wind_down(),
// evict() and abort() to the connection's strand. Everything else runs on that strand.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "http_api/router.h"
#include "http_api/server_limits.h"

namespace vorna::http_api {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  // The router and the limits must outlive the connection.
  Connection(boost::asio::ip::tcp::socket socket, const Router& router, const ServerLimits& limits);

  // The connection's strand.
  boost::asio::any_io_executor executor() { return stream_.get_executor(); }

  // Serves the connection on its strand until the client closes it, a deadline passes or one
  // of the calls below closes it. on_end is called on the strand once serving has ended,
  // however it ended (an exception included); the connection keeps itself alive until then.
  void start(std::function<void()> on_end);

  // Since when the connection has waited on its client: for a request, for the rest of one, or
  // for the client to take an answer. Empty while a handler makes the answer. From any thread.
  std::optional<Clock::time_point> waiting_on_client_since() const;

  // The server stops: waiting for a request, the connection closes at once; a request still
  // arriving gets stop_read_grace to arrive whole; an answer being made goes out. No connection
  // is kept alive after that. On the strand.
  void wind_down();
  // The server needs the place: the connection closes now, or right after the answer a handler
  // is making. On the strand.
  void evict();
  // The end of the drain: closes the socket and cancels whatever the connection waits for,
  // a handler's wait included. On the strand.
  void abort();

 private:
  enum class Phase { idle, reading, answering, writing, closing };
  struct Exchange;

  boost::asio::awaitable<void> serve();
  // The steps of serve().
  boost::asio::awaitable<bool> await_request();
  boost::asio::awaitable<bool> read_head(Exchange& exchange);
  boost::asio::awaitable<bool> read_body(Exchange& exchange);
  boost::asio::awaitable<bool> answer(Exchange& exchange);
  boost::asio::awaitable<void> linger();

  template <class Message>
  boost::asio::awaitable<bool> write(Message& message);
  void enter(Phase phase);
  // Closes the socket so that whatever waits on it ends, a send included.
  void close_now();

  boost::beast::tcp_stream stream_;
  const Router& router_;
  const ServerLimits& limits_;

  // On the strand.
  boost::beast::flat_buffer buffer_;
  Phase phase_ = Phase::idle;
  bool closing_ = false;            // no keep-alive from now on (stop or eviction)
  bool ended_ = false;              // serve() has ended
  bool body_left_unread_ = false;   // the lingering close has a body to drop
  Clock::time_point read_cutoff_ = Clock::time_point::max();  // the current request must have arrived by then
  boost::asio::steady_timer grace_;  // cuts a read under way at read_cutoff_ once the server stops
  boost::asio::cancellation_signal abort_signal_;

  // Clock ticks since its epoch, or `not_waiting` while a handler makes the answer.
  static constexpr std::int64_t not_waiting = std::numeric_limits<std::int64_t>::max();
  std::atomic<std::int64_t> waiting_since_{0};
};

}  // namespace vorna::http_api
