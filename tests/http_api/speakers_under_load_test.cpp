// GET /audio/speakers with the roster full: 4096 connected players with names of 1 KiB, an
// answer of about 5 MB, through the real routes and server on one runtime thread, as in the
// bridge. The runtime thread only sends that answer; it is built elsewhere, so:
// - while four clients ask for it again and again, /health (asked every 20 ms for three
//   seconds) is answered within 200 ms each time, a bound generous enough for a loaded
//   two-core machine; and the big answers are whole: every player, sorted by name;
// - a build held up on a lock it takes (the audio settings', held by the test) holds up the
//   speakers' callers only, never /health.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_api/routes.h"
#include "http_api/server.h"
#include "shared_blocks/scoped_block_name.h"
#include "shared_blocks/talking_shm.h"
#include "state/bridge_state.h"

namespace vorna::http_api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// 1024 bytes, differing only in the last digits.
std::string crowd_name(std::uint32_t i) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "-%05u", i);
  return std::string(state::max_name_bytes - 6, 'x') + digits;
}

// A keep-alive client on the calling thread.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    socket_.set_option(tcp::no_delay(true));
  }

  http::response<http::string_body> get(std::string_view path) {
    http::request<http::empty_body> request{http::verb::get, path, 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(socket_, request);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// The names of the "players" list, in the answer's order (the names here need no escaping).
std::vector<std::string> player_names(std::string_view answer) {
  std::vector<std::string> names;
  std::size_t at = answer.find("\"players\":[");
  constexpr std::string_view name_key = "\"name\":\"";
  while (at != std::string_view::npos) {
    at = answer.find(name_key, at);
    if (at == std::string_view::npos) break;
    at += name_key.size();
    const std::size_t end = answer.find('"', at);
    names.emplace_back(answer.substr(at, end - at));
    at = end;
  }
  return names;
}

class FullRoster : public ::testing::Test {
 protected:
  FullRoster()
      : state_("me", state::AudioSettings{}, std::make_shared<state::PlayerPosition>(),
               shared_blocks::TalkingShm::create(block_)) {
    for (std::uint32_t session = 1; session <= state::max_users; ++session) {
      // Sessions in the opposite order to names: the answer must sort them.
      names_.push_back(crowd_name(state::max_users - session));
      state_.roster->set_name(session, names_.back());
      state_.roster->announce_range(session, 1000.0f);
    }
    std::sort(names_.begin(), names_.end());
    server_.emplace(io_, 0,
                    build_routes({.state = state_,
                                  .engine = nullptr,
                                  .mixer_slot = base::make_shared_guarded<std::shared_ptr<audio::Mixer>>(),
                                  .files = files_.get_executor(),
                                  .answers = answers_.get_executor()}));
    port_ = server_->local_endpoint().port();
    serving_ = asio::co_spawn(io_, server_->serve(), asio::use_future);
    runtime_ = std::thread([this] { io_.run(); });
  }

  ~FullRoster() override {
    server_->stop();
    EXPECT_EQ(serving_.wait_for(30s), std::future_status::ready) << "the server did not stop";
    io_.stop();
    runtime_.join();
  }

  // The answer is whole: every player, sorted by name.
  void expect_whole(const std::string& answer) {
    EXPECT_GT(answer.size(), state::max_users * state::max_name_bytes);
    EXPECT_TRUE(answer.starts_with(R"({"speakers":[],"players":[{"session":)")) << answer.substr(0, 80);
    EXPECT_TRUE(player_names(answer) == names_) << "the players are not all there, or not sorted by name";
  }

  const shared_blocks::testing::ScopedBlockName block_{shared_blocks::overlay_object_name()};
  state::BridgeState state_;
  std::vector<std::string> names_;
  asio::thread_pool files_{1};
  asio::thread_pool answers_{1};
  asio::io_context io_{1};
  std::optional<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::future<void> serving_;
  std::thread runtime_;
};

TEST_F(FullRoster, HealthIsAnsweredWhileFourClientsPollTheSpeakers) {
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::mutex first_mutex;
  std::string first_answer;
  std::vector<std::thread> pollers;
  for (int i = 0; i < 4; ++i) {
    pollers.emplace_back([&] {
      try {
        Client client(port_);
        while (!stop) {
          auto reply = client.get("/audio/speakers");
          if (reply.result() != http::status::ok) {
            ++failed;
            continue;
          }
          ++answered;
          const std::lock_guard lock(first_mutex);
          if (first_answer.empty()) first_answer = std::move(reply.body());
        }
      } catch (const std::exception&) {
        ++failed;
      }
    });
  }

  std::vector<Clock::duration> waits;
  {
    Client health(port_);
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
      const auto asked = Clock::now();
      const auto reply = health.get("/health");
      waits.push_back(Clock::now() - asked);
      EXPECT_EQ(reply.result(), http::status::ok);
      std::this_thread::sleep_for(20ms);
    }
  }
  stop = true;
  for (auto& poller : pollers) poller.join();

  const auto slow = std::count_if(waits.begin(), waits.end(), [](auto wait) { return wait > 200ms; });
  const auto worst = *std::max_element(waits.begin(), waits.end());
  EXPECT_EQ(slow, 0) << slow << " of " << waits.size() << " /health answers took over 200 ms, the slowest "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
  EXPECT_EQ(failed, 0);
  EXPECT_GE(answered, 4) << "the pollers were not answered";
  ASSERT_FALSE(first_answer.empty());
  expect_whole(first_answer);
}

TEST_F(FullRoster, ABuildHeldUpHoldsOnlyTheSpeakersCallers) {
  auto held = state_.settings->lock();
  auto speakers = std::async(std::launch::async, [this] { return Client(port_).get("/audio/speakers"); });
  // The build has begun, and waits for the settings.
  std::this_thread::sleep_for(200ms);
  auto health = std::async(std::launch::async, [this] { return Client(port_).get("/health"); });
  const bool health_answered = health.wait_for(2s) == std::future_status::ready;
  EXPECT_EQ(speakers.wait_for(0s), std::future_status::timeout) << "answered without the settings";
  held.unlock();
  EXPECT_TRUE(health_answered) << "/health waited for the speakers' build";
  EXPECT_EQ(health.get().result(), http::status::ok);
  ASSERT_EQ(speakers.wait_for(30s), std::future_status::ready);
  const auto reply = speakers.get();
  EXPECT_EQ(reply.result(), http::status::ok);
  expect_whole(reply.body());
}

}  // namespace
}  // namespace vorna::http_api
