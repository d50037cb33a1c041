#pragma once
// The HTTP/1.1 server on 127.0.0.1: accepts connections and serves each on a strand of its own
// (connection.h: keep-alive, TCP_NODELAY, a 2 MiB body limit, the CORS layer), within bounds in
// time and number (server_limits.h), and stops by construction: stop() closes the listener and
// winds every connection down (idle ones close at once, requests in flight finish), the drain
// waits for them at most `drain`, and then closes whatever is still open.
//
// Runs on the runtime's threads; the listener and the list of open connections live on the
// server's strand.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>

#include "http_api/router.h"
#include "http_api/server_limits.h"

namespace vorna::http_api {

class HttpServer {
 public:
  // Binds 127.0.0.1:port; throws boost::system::system_error when the port is taken.
  HttpServer(boost::asio::io_context& io, std::uint16_t port, Router router, ServerLimits limits = {});
  ~HttpServer();

  boost::asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts and serves until stop(); returns once every connection has ended, which is at most
  // limits.drain after stop() and the moment the connections still open then take to close.
  boost::asio::awaitable<void> serve();

  // Safe from any thread, also before serve() and more than once.
  void stop();

 private:
  // The listener and the open connections, on the server's strand (server.cpp).
  class Listener;
  std::unique_ptr<Listener> listener_;
};

}  // namespace vorna::http_api
