#include "http_api/shared_answer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <utility>

namespace vorna::http_api {

namespace asio = boost::asio;

// A caller waiting for a build. Its timer sleeps on the caller's strand until the build that
// serves it is made; the wake-up is posted to that strand, so it can't come before the wait
// has begun. The connection's abort ends the wait too.
struct SharedAnswer::Waiter {
  Waiter(const asio::any_io_executor& executor, std::uint64_t generation)
      : wake(executor, Clock::time_point::max()), generation(generation) {}

  asio::steady_timer wake;
  const std::uint64_t generation;     // the oldest build that may serve it
  std::shared_ptr<const Made> made;   // under mutex_: the build that served it
};

SharedAnswer::SharedAnswer(asio::any_io_executor worker, Build build, Clock::duration reuse_for)
    : worker_(std::move(worker)), build_(std::move(build)), reuse_for_(reuse_for) {}

asio::awaitable<Response> SharedAnswer::get() {
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  std::shared_ptr<const Made> made;
  std::shared_ptr<Waiter> waiter;
  {
    const std::lock_guard lock(mutex_);
    if (last_ && last_->generation >= generation_ && Clock::now() - last_->at <= reuse_for_) {
      made = last_;
    } else {
      waiter = std::make_shared<Waiter>(caller, generation_);
      waiters_.push_back(waiter);
      if (!building_) start_build();
    }
  }
  if (waiter) {
    co_await waiter->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    const std::lock_guard lock(mutex_);
    made = waiter->made;
    if (!made) std::erase(waiters_, waiter);  // aborted before the build was made
  }
  if (!made) throw boost::system::system_error(asio::error::operation_aborted);
  if (made->failure) std::rethrow_exception(made->failure);
  co_return *made->response;
}

void SharedAnswer::changed() {
  const std::lock_guard lock(mutex_);
  ++generation_;
}

void SharedAnswer::start_build() {
  building_ = true;
  asio::post(worker_, [self = shared_from_this(), generation = generation_] { self->build(generation); });
}

void SharedAnswer::build(std::uint64_t generation) {
  auto made = std::make_shared<Made>();
  made->generation = generation;
  try {
    Response response = build_();
    if (!response.shared_body) {
      response.shared_body = std::make_shared<const std::string>(std::move(response.body));
      response.body = {};
    }
    made->response = std::move(response);
  } catch (...) {
    made->failure = std::current_exception();
  }
  made->at = Clock::now();
  finish(std::move(made));
}

void SharedAnswer::finish(std::shared_ptr<const Made> made) {
  std::vector<std::shared_ptr<Waiter>> served;
  {
    const std::lock_guard lock(mutex_);
    building_ = false;
    last_ = made;
    std::vector<std::shared_ptr<Waiter>> still_waiting;
    for (auto& waiter : waiters_) {
      if (waiter->generation <= made->generation) {
        waiter->made = made;
        served.push_back(std::move(waiter));
      } else {
        still_waiting.push_back(std::move(waiter));
      }
    }
    waiters_ = std::move(still_waiting);
    // Those who asked after a change this build may have missed get the next one.
    if (!waiters_.empty()) start_build();
  }
  for (const auto& waiter : served) {
    asio::post(waiter->wake.get_executor(), [waiter] { waiter->wake.cancel(); });
  }
}

}  // namespace vorna::http_api
