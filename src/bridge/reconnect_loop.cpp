/*
 * Runs sessions back to back in one coroutine, pausing on a timer after each, whether it returned
 * or threw. Only a std::exception is turned into a retry; anything else leaves the loop.
 */
#include "bridge/reconnect_loop.h"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/error_chain.h"
#include "logging/log.h"

namespace vorna::bridge {

namespace asio = boost::asio;

asio::awaitable<void> run_reconnect_loop(mumble_client::SessionConfig config, mumble_client::SessionShared shared) {
  auto& log = logging::get(logging::Target::mumble_client);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    try {
      co_await mumble_client::run_session(config, shared);
      log.info("[mumble-client] disconnected normally, retry in 5s");
    } catch (const std::exception& error) {
      // The causes stay out of this line: a pin mismatch shows as "tls handshake".
      log.warn("[mumble-client] error: {} — retry in 5s", outermost_message(error));
    }
    // Set anew on each pass, so the delay counts from the end of the session.
    timer.expires_after(reconnect_delay);
    // as_tuple delivers a cancelled wait as an error code instead of an exception, and that ends
    // the loop.
    auto [cancelled] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled) co_return;
  }
}

}  // namespace vorna::bridge
