#pragma once
// The HTTP/1.1 server on 127.0.0.1: one coroutine per connection, keep-alive, TCP_NODELAY,
// a 2 MiB body limit, the CORS layer, and a graceful stop that lets requests in flight
// finish while idle keep-alive connections are closed.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "http_api/request_plan.h"
#include "http_api/router.h"

namespace vorna::http_api {

class HttpServer {
 public:
  // Binds 127.0.0.1:port; throws boost::system::system_error when the port is taken.
  HttpServer(boost::asio::io_context& io, std::uint16_t port, Router router);
  ~HttpServer();

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts and serves until stop(); returns once every open connection has finished.
  boost::asio::awaitable<void> serve();

  // Safe from any thread.
  void stop();

 private:
  struct Connection;
  boost::asio::awaitable<void> accept_until_stopped();
  boost::asio::awaitable<void> serve_connection(std::shared_ptr<Connection> connection);

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Router router_;
  std::atomic<bool> stopping_{false};
  std::mutex connections_mutex_;
  std::set<std::shared_ptr<Connection>> connections_;
};

}  // namespace vorna::http_api
