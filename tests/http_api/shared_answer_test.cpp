// An answer built on a worker and shared: callers who ask together share one build made on the
// worker, a finished answer serves for its reuse time, a change is never answered with a build
// begun before it, no two builds overlap, a failed build reaches its callers, and a caller's
// wait ends when its connection is aborted. The builds here are small functions run on a real
// worker thread; the runtime is a real io_context with one thread, as in the bridge.
#include "http_api/shared_answer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http_api/responses.h"

namespace vorna::http_api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A build the test holds until it lets go: it says when it has begun, and counts how many
// builds ran and how many ran at once.
class HeldBuilds {
 public:
  Response build(const std::string& text) {
    const int running = ++running_;
    int most = most_at_once_.load();
    while (running > most && !most_at_once_.compare_exchange_weak(most, running)) {
    }
    {
      std::unique_lock lock(mutex_);
      threads_.push_back(std::this_thread::get_id());
      ++begun_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ >= begun_; });
    }
    --running_;
    return json_response(text);
  }

  // Waits (a few seconds at most) until `count` builds have begun.
  bool wait_begun(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return begun_ >= count; });
  }
  void release_all() {
    const std::lock_guard lock(mutex_);
    released_ = 1'000'000;
    changed_.notify_all();
  }
  void release_one() {
    const std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  int begun() {
    const std::lock_guard lock(mutex_);
    return begun_;
  }
  int most_at_once() const { return most_at_once_; }
  std::vector<std::thread::id> threads() {
    const std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int begun_ = 0;
  int released_ = 0;
  std::vector<std::thread::id> threads_;
  std::atomic<int> running_{0};
  std::atomic<int> most_at_once_{0};
};

class SharedAnswerTest : public ::testing::Test {
 protected:
  SharedAnswerTest() : runtime_([this] { io_.run(); }) {}

  ~SharedAnswerTest() override {
    builds_.release_all();
    work_.reset();
    runtime_.join();
    worker_.join();
  }

  std::shared_ptr<SharedAnswer> make(SharedAnswer::Build build, SharedAnswer::Clock::duration reuse_for) {
    return std::make_shared<SharedAnswer>(worker_.get_executor(), std::move(build), reuse_for);
  }

  // A caller on a strand of its own, as a connection is.
  std::future<Response> ask(const std::shared_ptr<SharedAnswer>& answer) {
    return asio::co_spawn(asio::make_strand(io_), answer->get(), asio::use_future);
  }

  static std::string text_of(std::future<Response>& answer) {
    if (answer.wait_for(10s) != std::future_status::ready) return "(no answer)";
    return std::string(answer.get().text());
  }

  asio::thread_pool worker_{1};
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runtime_;
  HeldBuilds builds_;
};

TEST_F(SharedAnswerTest, CallersWhoAskTogetherShareOneBuildMadeOnTheWorker) {
  int made = 0;
  const auto answer = make([&] { return builds_.build("build " + std::to_string(++made)); }, 1h);
  std::vector<std::future<Response>> answers;
  answers.push_back(ask(answer));
  ASSERT_TRUE(builds_.wait_begun(1));
  for (int i = 0; i < 7; ++i) answers.push_back(ask(answer));
  builds_.release_all();

  std::vector<Response> got;
  for (auto& future : answers) {
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    got.push_back(future.get());
  }
  EXPECT_EQ(builds_.begun(), 1);
  for (const Response& response : got) {
    EXPECT_EQ(response.text(), "build 1");
    EXPECT_EQ(response.content_type, json_content_type);
    // One text for all: nothing was copied per caller.
    EXPECT_EQ(response.shared_body, got.front().shared_body);
  }
  // Built on the worker, never on the runtime's thread.
  ASSERT_EQ(builds_.threads().size(), 1u);
  EXPECT_NE(builds_.threads().front(), runtime_.get_id());
  EXPECT_NE(builds_.threads().front(), std::this_thread::get_id());

  // Within its reuse time the answer serves a later caller too.
  auto later = ask(answer);
  EXPECT_EQ(text_of(later), "build 1");
  EXPECT_EQ(builds_.begun(), 1);
}

TEST_F(SharedAnswerTest, AnAnswerPastItsReuseTimeIsBuiltAgain) {
  int made = 0;
  const auto answer = make([&] { return builds_.build("build " + std::to_string(++made)); }, 1ms);
  builds_.release_all();
  auto first = ask(answer);
  EXPECT_EQ(text_of(first), "build 1");
  std::this_thread::sleep_for(20ms);
  auto second = ask(answer);
  EXPECT_EQ(text_of(second), "build 2");
}

// A caller who changed what the answer shows, then asks while an older build is under way,
// waits for a build begun after the change; that one starts when the older one is done, never
// beside it. Those who asked before the change take the older build.
TEST_F(SharedAnswerTest, AfterAChangeOnlyABuildBegunLaterAnswers) {
  std::atomic<int> volume{1};
  const auto answer = make([&] { return builds_.build("volume " + std::to_string(volume.load())); }, 1h);
  auto before = ask(answer);
  ASSERT_TRUE(builds_.wait_begun(1));  // it has read the volume
  volume = 2;
  answer->changed();
  auto after = ask(answer);
  auto after_too = ask(answer);
  // The second build waits for the first.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(builds_.begun(), 1);
  builds_.release_one();
  EXPECT_EQ(text_of(before), "volume 1");
  ASSERT_TRUE(builds_.wait_begun(2));
  builds_.release_all();
  EXPECT_EQ(text_of(after), "volume 2");
  EXPECT_EQ(text_of(after_too), "volume 2");
  EXPECT_EQ(builds_.begun(), 2);
  EXPECT_EQ(builds_.most_at_once(), 1);

  // The new answer serves again until the next change.
  auto again = ask(answer);
  EXPECT_EQ(text_of(again), "volume 2");
  EXPECT_EQ(builds_.begun(), 2);
}

TEST_F(SharedAnswerTest, ABuildThatThrowsFailsItsCallers) {
  const auto answer = make([]() -> Response { throw std::runtime_error("invalid UTF-8 in a string value"); }, 1h);
  auto failed = ask(answer);
  ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
  try {
    failed.get();
    ADD_FAILURE() << "the failure did not reach the caller";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "invalid UTF-8 in a string value");
  }
}

// The server's last step of a stop aborts whatever a connection waits for: a caller waiting
// for a build that takes long is let go at once, and the build's end later harms nobody.
TEST_F(SharedAnswerTest, AnAbortedCallerStopsWaiting) {
  const auto answer = make([&] { return builds_.build("late"); }, 1h);
  const auto strand = asio::make_strand(io_);
  asio::cancellation_signal abort;
  auto waiting = asio::co_spawn(strand, answer->get(), asio::bind_cancellation_slot(abort.slot(), asio::use_future));
  ASSERT_TRUE(builds_.wait_begun(1));
  asio::post(strand, [&] { abort.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << "the aborted caller still waits";
  EXPECT_THROW(waiting.get(), boost::system::system_error);
  builds_.release_all();
  auto next = ask(answer);
  EXPECT_EQ(text_of(next), "late");
}

}  // namespace
}  // namespace vorna::http_api
