// Stopping the reconnect loop while its session is failing on its own: the two ends meet on
// several threads, and the loop's owner lets go of it right after stop() returns, as start-up
// does when the HTTP port is taken. Under AddressSanitizer this caught a use after free.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>
#include <vector>

#include "app/reconnect_loop.h"
#include "base/guarded.h"

namespace {

namespace asio = boost::asio;
using namespace vorna;

// A loopback port with nobody listening: every connection attempt is refused at once.
std::uint16_t refused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

TEST(ReconnectLoop, StopsCleanlyWhileItsSessionFails) {
  const std::uint16_t port = refused_port();
  for (int round = 0; round < 40; ++round) {
    asio::io_context io(2);
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

    mumble_client::SessionConfig config{"127.0.0.1", port, "tester", {}};
    auto stopped = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Awaited on its own: GCC 12 destroys a temporary twice when its full-expression also
          // holds a co_await, and SessionShared{} would then release its parts once too often.
          const auto executor = co_await asio::this_coro::executor;
          std::optional<app::ReconnectLoop> loop;
          loop.emplace(executor, config, state::SessionShared{});
          co_await loop->stop();
        },
        asio::use_future);
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
    stopped.get();
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
  }
}

}  // namespace
