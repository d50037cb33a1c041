// The server's bounds and its stop, on a real loopback listener with limits shortened to
// fractions of a second: a client that sends nothing, one that never reads its answer, more
// connections than the cap, a handler that throws something no one catches. Each check waits
// for an outcome with a bound of seconds; none measures speed.
#include "http_api/server.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_api/responses.h"

namespace vorna::http_api {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Large enough that no socket buffers hold it: a client that doesn't read leaves the write waiting.
const std::string big_body(16 * 1024 * 1024, 'x');

Router test_router() {
  Router router;
  router.add("/health", http::verb::get, BodyKind::none, [](const Request&) { return text_response(http::status::ok, "ok"); });
  router.add("/big", http::verb::get, BodyKind::none, [](const Request&) { return text_response(http::status::ok, big_body); });
  // Something no handler should throw, and no one catches: only the connection's end.
  router.add("/throw", http::verb::get, BodyKind::none, [](const Request&) -> Response { throw 7; });
  return router;
}

ServerLimits short_limits() {
  ServerLimits limits;
  limits.idle = 300ms;
  limits.request = 5s;
  limits.write = 300ms;
  limits.linger = 200ms;
  limits.stop_read_grace = 200ms;
  limits.drain = 300ms;
  return limits;
}

constexpr std::string_view health_request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class Server : public ::testing::Test {
 protected:
  void start(ServerLimits limits) {
    server_.emplace(io_, 0, test_router(), limits);
    port_ = server_->local_endpoint().port();
    serving_ = asio::co_spawn(io_, server_->serve(), asio::use_future);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (server_) {
      server_->stop();
      if (serving_.wait_for(30s) != std::future_status::ready) ADD_FAILURE() << "the server did not stop";
    }
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Runs a client's steps on the runtime; a step that never ends fails the test after `bound`.
  template <class Steps>
  void run(Steps steps, std::chrono::seconds bound = 20s) {
    auto done = asio::co_spawn(io_, std::move(steps), asio::use_future);
    ASSERT_EQ(done.wait_for(bound), std::future_status::ready) << "the client's steps did not end";
    done.get();
  }

  asio::awaitable<tcp::socket> connect() {
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    // A small receive buffer, so that an answer left unread fills it soon.
    socket.open(tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(4096));
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port_}, asio::use_awaitable);
    co_return socket;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<HttpServer> server_;
  std::future<void> serving_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

asio::awaitable<void> send(tcp::socket& socket, std::string_view text) {
  co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
}

// Reads until the server closes the connection (true) or `bound` passes (false); what arrives
// is dropped.
asio::awaitable<bool> closed_within(tcp::socket& socket, std::chrono::milliseconds bound) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, bound);
  std::vector<char> sink(64 * 1024);
  for (;;) {
    auto outcome = co_await (socket.async_read_some(asio::buffer(sink), use_tuple) || deadline.async_wait(use_tuple));
    if (outcome.index() == 1) co_return false;
    if (std::get<0>(std::get<0>(outcome))) co_return true;  // end of stream or reset
  }
}

// The status line of one answer, read whole (its body by Content-Length); empty when the
// connection closes first or `bound` passes.
asio::awaitable<std::string> answer_status(tcp::socket& socket, std::chrono::milliseconds bound = 5000ms) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, bound);
  std::string data;
  char chunk[4096];
  for (;;) {
    const auto head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto length_at = data.find("Content-Length: ");
      const std::size_t length = length_at < head_end ? std::stoul(data.substr(length_at + 16)) : 0;
      if (data.size() >= head_end + 4 + length) co_return data.substr(0, data.find("\r\n"));
    }
    auto outcome = co_await (socket.async_read_some(asio::buffer(chunk), use_tuple) || deadline.async_wait(use_tuple));
    if (outcome.index() == 1) co_return "";
    const auto [error, n] = std::get<0>(outcome);
    if (error) co_return "";
    data.append(chunk, n);
  }
}

// One /health request's answer arrives.
asio::awaitable<void> expect_answered(tcp::socket& socket, const std::string& what = "") {
  const std::string status = co_await answer_status(socket);
  EXPECT_EQ(status, "HTTP/1.1 200 OK") << what;
}

// The server closes the connection within seconds.
asio::awaitable<void> expect_closed(tcp::socket& socket, const std::string& what = "") {
  const bool closed = co_await closed_within(socket, 5000ms);
  EXPECT_TRUE(closed) << what;
}

TEST_F(Server, ConnectionsThatWaitOnTheirClientAreClosed) {
  start(short_limits());
  run([this]() -> asio::awaitable<void> {
    const auto started = std::chrono::steady_clock::now();
    tcp::socket silent = co_await connect();
    tcp::socket kept_alive = co_await connect();
    co_await send(kept_alive, health_request);
    co_await expect_answered(kept_alive);
    tcp::socket not_reading = co_await connect();
    co_await send(not_reading, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

    co_await expect_closed(silent, "no byte ever came");
    co_await expect_closed(kept_alive, "idle after an answer");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "closed before the idle limit";
    // Read at last: what the write had sent before its deadline, then the end.
    co_await expect_closed(not_reading, "never took its answer");

    // Within the limits a connection serves request after request.
    tcp::socket busy = co_await connect();
    for (int i = 0; i < 5; ++i) {
      co_await send(busy, health_request);
      co_await expect_answered(busy);
      const auto executor = co_await asio::this_coro::executor;
      asio::steady_timer pause(executor, 100ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
  });
}

// At the cap, the connection that has waited longest on its client is closed, one for each new
// caller, and the new caller is answered.
TEST_F(Server, AtTheCapTheLongestWaitingMakesRoom) {
  ServerLimits limits = short_limits();
  limits.idle = 60s;
  limits.max_connections = 4;
  start(limits);
  run([this]() -> asio::awaitable<void> {
    std::vector<tcp::socket> idle;
    for (int i = 0; i < 6; ++i) {
      idle.push_back(co_await connect());
      // Admitted in this order: one that has sent a request is in.
      co_await send(idle.back(), health_request);
      co_await expect_answered(idle.back(), std::to_string(i));
      // The server stamps a connection's wait when its coroutine is back from the write, which
      // on a busy runtime can come after the next client's exchange: a pause keeps the order.
      asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    tcp::socket caller = co_await connect();
    co_await send(caller, health_request);
    co_await expect_answered(caller);
    // One slot stays free: of the 7, the newest 3 are open.
    for (int i = 0; i < 4; ++i) co_await expect_closed(idle[i], std::to_string(i));
    for (int i = 4; i < 6; ++i) {
      co_await send(idle[i], health_request);
      co_await expect_answered(idle[i], std::to_string(i));
    }
  });
}

// The drain ends the stop whatever the clients do: one never reads its answer, one never sends
// the rest of its request. The write deadline is long here, so only the drain can end it.
TEST_F(Server, StopEndsWithinTheDrain) {
  ServerLimits limits = short_limits();
  limits.request = 60s;
  limits.write = 60s;
  limits.stop_read_grace = 60s;
  start(limits);
  // Open until the end of the test, well past the stop.
  std::optional<tcp::socket> not_reading, half_sent;
  run([&]() -> asio::awaitable<void> {
    not_reading = co_await connect();
    co_await send(*not_reading, "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    half_sent = co_await connect();
    co_await send(*half_sent, "GET /heal");
    // Both have reached the server once a later request is answered.
    tcp::socket probe = co_await connect();
    co_await send(probe, health_request);
    co_await expect_answered(probe);
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer settle(executor, 200ms);
    co_await settle.async_wait(asio::use_awaitable);
  });
  server_->stop();
  EXPECT_EQ(serving_.wait_for(10s), std::future_status::ready) << "the stop waited on the clients";
}

// A connection whose coroutine ends by an exception leaves the server like any other: the stop
// does not wait for it.
TEST_F(Server, AConnectionThatThrowsDoesNotHoldTheStop) {
  ServerLimits limits = short_limits();
  limits.drain = 60s;
  start(limits);
  run([this]() -> asio::awaitable<void> {
    tcp::socket socket = co_await connect();
    co_await send(socket, "GET /throw HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    co_await expect_closed(socket);
  });
  server_->stop();
  EXPECT_EQ(serving_.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace vorna::http_api
