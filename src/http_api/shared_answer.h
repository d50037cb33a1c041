#pragma once
// An answer too big to build on the network thread, built on a worker thread instead and
// shared by the callers who ask about the same time. GET /audio/speakers with a full roster
// (4096 players with names of 1 KiB) is about 5 MB of JSON and tens of milliseconds of work:
// built where it is asked for, it held the Mumble session, the tunnelled voice and every other
// request for as long, once per poller.
//
// A caller who asks while a build is under way gets that build's answer; one who asks within
// `reuse_for` after an answer was made gets that answer. At most one build is under way at a
// time, and the next is started only by a caller who needs it, so however many poll, the
// worker does one build at a time and the network thread only writes the bytes out (the text
// is shared, not copied per caller).
//
// changed() tells that a caller of the API changed what the answer shows (a player's volume,
// the output mute): nobody who asks after it gets an answer begun before it, so a change holds
// in the next answer as it holds in the mix.
//
// get() runs in a coroutine on a strand (a connection's); changed() from any thread. The build
// runs on the worker and must be safe there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "http_api/router.h"

namespace vorna::http_api {

class SharedAnswer : public std::enable_shared_from_this<SharedAnswer> {
 public:
  using Clock = std::chrono::steady_clock;
  using Build = std::function<Response()>;

  // Built with make_shared (a build under way keeps the object alive).
  SharedAnswer(boost::asio::any_io_executor worker, Build build, Clock::duration reuse_for);

  // The answer, fresh as described above. A build that throws is thrown to each caller who
  // gets it, as if the handler had thrown.
  boost::asio::awaitable<Response> get();

  void changed();

 private:
  // One build's outcome.
  struct Made {
    std::optional<Response> response;  // its text in shared_body
    std::exception_ptr failure;
    std::uint64_t generation = 0;      // changes it includes
    Clock::time_point at;
  };
  struct Waiter;

  // With mutex_ held.
  void start_build();
  // On the worker.
  void build(std::uint64_t generation);
  void finish(std::shared_ptr<const Made> made);

  const boost::asio::any_io_executor worker_;
  const Build build_;
  const Clock::duration reuse_for_;

  std::mutex mutex_;
  std::uint64_t generation_ = 0;       // raised by changed()
  bool building_ = false;
  std::shared_ptr<const Made> last_;   // null before the first build
  // Callers waiting for a build: at most one per connection.
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vorna::http_api
