#pragma once
// The tasks of one connection: coroutines spawned on one strand, each with its own
// cancellation signal, so the connection can cancel them all and wait until every one has
// finished. Nothing of a connection is left running once stop() has returned.
//
// Every member must be used on the group's strand.

#include <cstddef>
#include <exception>
#include <list>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorna::base {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor strand)
      : strand_(std::move(strand)), all_done_(strand_) {
    all_done_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const boost::asio::any_io_executor& executor() const { return strand_; }

  // Starts task on the strand. A task that ends with an exception just ends: tasks report
  // their own failures in the log before they give up.
  void spawn(boost::asio::awaitable<void> task) {
    // Entries stay until the group goes: a signal must outlive whatever its slot holds,
    // and a connection starts only a handful of tasks.
    Entry& entry = entries_.emplace_back();
    ++running_;
    boost::asio::co_spawn(strand_, std::move(task),
                          boost::asio::bind_cancellation_slot(entry.signal.slot(), [this, &entry](std::exception_ptr) {
                            entry.done = true;
                            if (--running_ == 0) all_done_.cancel();
                          }));
  }

  std::size_t running() const { return running_; }

  // Asks every running task to stop: whatever it is waiting for completes as cancelled.
  void cancel_all() {
    for (auto& entry : entries_) {
      if (!entry.done) entry.signal.emit(boost::asio::cancellation_type::terminal);
    }
  }

  // Cancels every running task and waits until all have finished.
  boost::asio::awaitable<void> stop() {
    cancel_all();
    co_await wait();
  }

  // Waits until no task is running.
  boost::asio::awaitable<void> wait() {
    while (running_ > 0) {
      boost::system::error_code ignored;
      co_await all_done_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    }
  }

 private:
  boost::asio::any_io_executor strand_;
  struct Entry {
    boost::asio::cancellation_signal signal;
    bool done = false;
  };
  std::list<Entry> entries_;
  std::size_t running_ = 0;
  boost::asio::steady_timer all_done_;
};

}  // namespace vorna::base
