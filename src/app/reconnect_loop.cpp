#include "app/reconnect_loop.h"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error_chain.h"
#include "logging/log.h"
#include "logging/log_texts.h"
#include "logging/network_text.h"

namespace vorna::app {

namespace asio = boost::asio;

asio::awaitable<void> run_reconnect_loop(mumble_client::SessionConfig config, state::SessionShared shared) {
  auto& log = logging::get(logging::Target::mumble_client);
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  auto stopping = [&] { return cancellation.cancelled() != asio::cancellation_type::none; };
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    try {
      co_await mumble_client::run_session(config, shared);
      if (stopping()) co_return;
      log.info(logging::texts::disconnected_retrying);
    } catch (const std::exception& error) {
      if (stopping()) co_return;  // shutting down: the session's end is no error to report
      // The causes stay out of this line: a pin mismatch shows as "tls handshake".
      // The message may quote the server (a refusal's reason).
      log.warn(logging::texts::session_failed_retrying, logging::network_text(base::outermost_message(error)));
    }
    timer.expires_after(reconnect_delay);
    auto [cancelled] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled) co_return;
  }
}

ReconnectLoop::ReconnectLoop(asio::any_io_executor executor, mumble_client::SessionConfig config,
                             state::SessionShared shared)
    : state_(std::make_shared<State>(executor)) {
  asio::co_spawn(state_->strand, run_reconnect_loop(std::move(config), std::move(shared)),
                 asio::bind_cancellation_slot(state_->cancel.slot(), [state = state_](std::exception_ptr) {
                   state->finished = true;
                   state->finished_timer.cancel();
                 }));
}

asio::awaitable<void> ReconnectLoop::stop() {
  // The signal may only be emitted where the loop's completion runs: on its strand.
  co_await asio::co_spawn(state_->strand, cancel_and_wait(state_), asio::use_awaitable);
}

// A function, not a capturing lambda: a coroutine keeps its parameters in its own frame, while
// a lambda's captures live in the lambda object, which co_spawn may destroy while the frame
// still runs or after the loop's owner has let go of the state.
asio::awaitable<void> ReconnectLoop::cancel_and_wait(std::shared_ptr<State> state) {
  state->cancel.emit(asio::cancellation_type::terminal);
  if (state->finished) co_return;
  state->finished_timer.expires_after(std::chrono::seconds(5));
  co_await state->finished_timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace vorna::app
