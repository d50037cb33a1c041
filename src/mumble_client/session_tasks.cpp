/*
 * The two coroutines meet at the control queue: the ping loop gathers its figures, queues a Ping
 * and sleeps, while the writer finishes each message on the TLS stream before it takes the next. A
 * failed write ends the writer, which closes the queue behind it. The ping loop notices at its
 * next send, so it may outlive the writer by up to one period.
 */
#include "mumble_client/session_tasks.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/wall_clock.h"
#include "logging/log.h"
#include "logging/log_texts.h"

namespace vorna::mumble_client {

namespace asio = boost::asio;

asio::awaitable<void> control_writer_task(TlsStream& stream, mumble_wire::ControlWriter& writer,
                                          std::shared_ptr<ControlQueue> queue) {
  for (;;) {
    auto [closed, message] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (closed) break;
    boost::system::error_code failure;
    try {
      co_await writer.write(stream, message);
    } catch (const boost::system::system_error& error) {
      failure = error.code();
    }
    if (failure) {
      // An aborted write comes from this side cancelling or closing the socket, so it ends the
      // task without a warning.
      if (failure != asio::error::operation_aborted) {
        logging::get(logging::Target::mumble_client).warn(logging::texts::writer_task_failed, failure.message());
      }
      break;
    }
  }
  // Producers waiting for room, and those sending later, learn that nobody writes any more.
  queue->close();
  // close() turns away later sends but leaves senders already waiting for room suspended; cancel()
  // wakes those with an error.
  queue->cancel();
}

mumble_wire::PingFigures ping_figures(const state::DiagCounters& diag, const UdpSlot& udp_slot) {
  mumble_wire::PingFigures figures;
  figures.voice_packets_sent = diag.voice_packets_sent.load();
  // Holding the counters by shared_ptr keeps them alive even if the slot drops its handle
  // meanwhile.
  const std::shared_ptr<udp_voice::UdpStats> stats =
      udp_slot->with([](const std::shared_ptr<udp_voice::UdpVoiceHandle>& handle) {
        return handle ? handle->stats : nullptr;
      });
  if (stats && udp_voice::udp_usable(*stats)) {
    figures.good = stats->good.load();
    figures.late = stats->late.load();
    figures.lost = stats->lost.load();
    figures.udp_packets = stats->packets_sent.load();
    figures.udp_ping_avg_ms = static_cast<float>(stats->rtt_ms.load());
  }
  return figures;
}

asio::awaitable<void> tcp_ping_task(std::shared_ptr<ControlQueue> queue, std::shared_ptr<state::DiagCounters> diag,
                                    UdpSlot udp_slot) {
  constexpr auto period = std::chrono::seconds(5);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    const mumble_wire::PingFigures figures = ping_figures(*diag, udp_slot);
    auto [closed] = co_await queue->async_send(boost::system::error_code{},
                                               mumble_wire::make_ping(base::unix_time_us(), figures),
                                               asio::as_tuple(asio::use_awaitable));
    if (closed) co_return;
    // Counted from the planned tick, not from now, so delays don't add up: after a send that
    // waited 12 s, the ticks due at 5 and 10 s follow at once, then the one at 15 s.
    next_tick += period;
    timer.expires_at(next_tick);
    auto [cancelled] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled) co_return;
  }
}

}  // namespace vorna::mumble_client
