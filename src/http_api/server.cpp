#include "http_api/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <list>
#include <memory>

#include "http_api/connection.h"
#include "http_api/listener_address_use.h"

namespace vorna::http_api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using time_point = asio::steady_timer::time_point;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

tcp::endpoint loopback(std::uint16_t port) {
  return {asio::ip::address_v4::loopback(), port};
}

// The listener fails this way when the process has no descriptor left for another connection.
bool out_of_descriptors(const boost::system::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

class HttpServer::Listener {
 public:
  Listener(asio::io_context& io, std::uint16_t port, Router router, ServerLimits limits)
      : io_(io),
        router_(std::move(router)),
        limits_(limits),
        acceptor_(asio::make_strand(io)),
        changed_(acceptor_.get_executor()) {
    const tcp::endpoint endpoint = loopback(port);
    acceptor_.open(endpoint.protocol());
    claim_address(acceptor_);
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
  }

  tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
  asio::any_io_executor executor() { return acceptor_.get_executor(); }
  asio::awaitable<void> run();
  void stop();

 private:
  struct Open {
    std::shared_ptr<Connection> connection;
    bool evicted = false;  // asked to give its place up
  };

  asio::awaitable<void> accept_until_stopped();
  void admit(tcp::socket socket);
  bool evict_longest_waiting();
  asio::awaitable<void> wait_for_change(time_point until);
  asio::awaitable<void> wait_until_all_closed(time_point until);

  asio::io_context& io_;
  const Router router_;
  const ServerLimits limits_;
  // Everything below on the server's strand, the acceptor's executor.
  tcp::acceptor acceptor_;
  bool stopping_ = false;
  std::list<Open> open_;
  // A wait on it ends when a connection ends or stop() is called.
  asio::steady_timer changed_;
};

HttpServer::HttpServer(asio::io_context& io, std::uint16_t port, Router router, ServerLimits limits)
    : listener_(std::make_unique<Listener>(io, port, std::move(router), limits)) {}

HttpServer::~HttpServer() = default;

tcp::endpoint HttpServer::local_endpoint() const { return listener_->local_endpoint(); }

asio::awaitable<void> HttpServer::serve() {
  co_await asio::co_spawn(listener_->executor(), listener_->run(), asio::use_awaitable);
}

void HttpServer::stop() { listener_->stop(); }

void HttpServer::Listener::stop() {
  asio::post(acceptor_.get_executor(), [this] {
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    changed_.cancel();
  });
}

asio::awaitable<void> HttpServer::Listener::run() {
  co_await accept_until_stopped();

  // Stopping: idle connections close at once, requests in flight finish, within the drain.
  for (const Open& open : open_) {
    asio::post(open.connection->executor(), [connection = open.connection] { connection->wind_down(); });
  }
  co_await wait_until_all_closed(std::chrono::steady_clock::now() + limits_.drain);
  // Whatever a connection still waits for (a client that never reads, a slow handler), it ends now.
  for (const Open& open : open_) {
    asio::post(open.connection->executor(), [connection = open.connection] { connection->abort(); });
  }
  co_await wait_until_all_closed(time_point::max());
}

asio::awaitable<void> HttpServer::Listener::accept_until_stopped() {
  while (!stopping_) {
    if (open_.size() >= limits_.max_connections) {
      // Full: the connection that has waited longest on its client gives its place up, so a
      // slot stays free for the next caller. While every one is being answered, new callers
      // wait in the listen queue until one is done.
      evict_longest_waiting();
      co_await wait_for_change(time_point::max());
      continue;
    }
    auto [error, socket] = co_await acceptor_.async_accept(asio::make_strand(io_), use_tuple);
    if (stopping_) break;
    if (error) {
      // Out of descriptors below the cap (a low limit): make room the same way. Otherwise a
      // moment later the listener may work again.
      if (out_of_descriptors(error) && evict_longest_waiting()) {
        co_await wait_for_change(time_point::max());
      } else {
        co_await wait_for_change(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      }
      continue;
    }
    admit(std::move(socket));
  }
}

void HttpServer::Listener::admit(tcp::socket socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  const auto connection = std::make_shared<Connection>(std::move(socket), router_, limits_);
  const auto entry = open_.insert(open_.end(), Open{connection});
  connection->start([this, entry] {
    asio::post(acceptor_.get_executor(), [this, entry] {
      open_.erase(entry);
      changed_.cancel();
    });
  });
}

bool HttpServer::Listener::evict_longest_waiting() {
  Open* longest = nullptr;
  time_point longest_since;
  for (Open& open : open_) {
    if (open.evicted) continue;
    const auto since = open.connection->waiting_on_client_since();
    if (since && (!longest || *since < longest_since)) {
      longest = &open;
      longest_since = *since;
    }
  }
  if (!longest) return false;
  longest->evicted = true;
  asio::post(longest->connection->executor(), [connection = longest->connection] { connection->evict(); });
  return true;
}

// Until a connection ends, stop() is called or `until` passes, whichever comes first.
asio::awaitable<void> HttpServer::Listener::wait_for_change(time_point until) {
  changed_.expires_at(until);
  co_await changed_.async_wait(use_tuple);
}

asio::awaitable<void> HttpServer::Listener::wait_until_all_closed(time_point until) {
  while (!open_.empty() && std::chrono::steady_clock::now() < until) co_await wait_for_change(until);
}

}  // namespace vorna::http_api
