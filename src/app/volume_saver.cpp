/*
 * Splits checking from writing: the loop compares file and roster on its own executor, and only a
 * difference sends work to the files executor, where the comparison is made again before saving.
 * Each write is awaited before the timer is armed again, so the loop's own writes never overlap.
 */
#include "app/volume_saver.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorna::app {

namespace asio = boost::asio;

// Not a coroutine itself: GCC 12 destroys a lambda temporary inside a co_await expression twice.
asio::awaitable<void> save_player_volumes_if_behind(const asio::any_io_executor& files,
                                                    std::shared_ptr<const state::Roster> roster,
                                                    std::shared_ptr<state::PlayerVolumeFile> file) {
  return asio::co_spawn(
      files,
      [roster = std::move(roster), file = std::move(file)]() -> asio::awaitable<void> {
        // A failed write is logged there; the next look tries again.
        if (file->behind(*roster)) file->save(*roster);
        // Makes the lambda a coroutine, which it would not be without this line.
        co_return;
      },
      asio::use_awaitable);
}

asio::awaitable<void> keep_player_volumes_saved(std::shared_ptr<const state::Roster> roster,
                                                std::shared_ptr<state::PlayerVolumeFile> file,
                                                asio::any_io_executor files) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    // as_tuple delivers a cancelled wait as an error code, not an exception, so the loop ends
    // quietly.
    if (auto [cancelled] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable)); cancelled) co_return;
    if (file->behind(*roster)) co_await save_player_volumes_if_behind(files, roster, file);
  }
}

}  // namespace vorna::app
