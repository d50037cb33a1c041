// The transport's timing when the wall clock is stepped: a server on loopback echoes its
// pings while the test sets the time by hand. Whatever the wall clock does, the ping time,
// the 6 s after which voice goes back to the tunnel and the 8 s after which the server is
// asked for a resync are real elapsed time.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "base/guarded.h"
#include "logging/log.h"
#include "mumble_crypt/voice_crypt.h"
#include "support/manual_clock.h"
#include "udp_voice/udp_stats.h"
#include "udp_voice/udp_transport.h"

namespace vorna::udp_voice {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

const std::string key(16, 'k'), client_nonce(16, 'c'), server_nonce(16, 's');

std::span<const std::uint8_t, 16> bytes16(const std::string& text) {
  return std::span<const std::uint8_t, 16>(reinterpret_cast<const std::uint8_t*>(text.data()), 16);
}

// What the transport logs, with a bounded wait for a text.
class LogLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(lines_mutex_);
    return changed_.wait_for(lock, limit, [&] { return all_.find(text) != std::string::npos; });
  }
  std::string text() const {
    std::lock_guard lock(lines_mutex_);
    return all_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(lines_mutex_);
    all_.append(msg.payload.data(), msg.payload.size()).append("\n");
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  mutable std::mutex lines_mutex_;
  std::condition_variable changed_;
  std::string all_;
};

// The server's UDP side. It holds back the echo of the first ping until the test lets it go,
// then echoes every ping while `echoing`; it counts the pings it receives.
class EchoServer {
 public:
  explicit EchoServer(asio::io_context& io)
      : socket_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        crypt_(bytes16(key), bytes16(server_nonce), bytes16(client_nonce)) {
    asio::co_spawn(io, serve(), asio::detached);
  }

  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  // On the runtime's thread, like everything else done to the socket.
  void close() {
    asio::post(socket_.get_executor(), asio::use_future([this] { socket_.close(); })).get();
  }

  // Waits until `count` pings have come since `since` (a pings() reading).
  bool wait_pings(unsigned since, unsigned count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pings_ >= since + count; });
  }
  unsigned pings() const {
    std::lock_guard lock(mutex_);
    return pings_;
  }
  bool holding() const {
    std::lock_guard lock(mutex_);
    return held_.has_value();
  }

  // Echoes the ping held back, and from now on every ping while `echoing` is set.
  void release_held() {
    asio::post(socket_.get_executor(), asio::use_future([this] {
                 std::lock_guard lock(mutex_);
                 socket_.send_to(asio::buffer(*held_), client_);
                 held_.reset();
                 released_ = true;
               })).get();
  }

  std::atomic<bool> echoing{true};

 private:
  asio::awaitable<void> serve() {
    std::array<std::uint8_t, 2048> buffer{};
    for (;;) {
      udp::endpoint from;
      auto [error, size] =
          co_await socket_.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor) co_return;
      if (error) continue;
      std::vector<std::uint8_t> datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
      std::vector<std::uint8_t> reply(mumble_crypt::kHeaderSize);
      bool send = false;
      {
        std::lock_guard lock(mutex_);
        const auto result = crypt_.decrypt_in_place(datagram);
        if (!result.ok()) continue;
        // A ping reads the same both ways: the plain text goes back as it came.
        const auto plain = datagram.begin() + mumble_crypt::kHeaderSize;
        reply.insert(reply.end(), plain, plain + static_cast<std::ptrdiff_t>(result.plain_size));
        crypt_.encrypt_in_place(reply);
        client_ = from;
        ++pings_;
        if (!released_) {
          if (!held_) held_ = std::move(reply);
        } else {
          send = echoing.load();
        }
        changed_.notify_all();
      }
      if (send) co_await socket_.async_send_to(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
    }
  }

  udp::socket socket_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  mumble_crypt::VoiceCrypt crypt_;
  udp::endpoint client_;
  std::optional<std::vector<std::uint8_t>> held_;
  bool released_ = false;
  unsigned pings_ = 0;
};

// One transport on a manual clock against an EchoServer, with the runtime on its own thread.
class TransportOnAManualClock : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::get(logging::Target::udp_voice).sinks().push_back(log);
    server.emplace(io);
    runner = std::thread([this] { io.run(); });
    handle = asio::post(strand, asio::use_future([this] {
               const std::span<const std::uint8_t> k = bytes16(key), c = bytes16(client_nonce),
                                                   s = bytes16(server_nonce);
               return open_udp_voice(strand, server->endpoint(), UdpVoiceKeys{k, c, s},
                                     {.voice = [this](const ArrivedVoice& arrived) { voice_in.set(arrived); },
                                      .ask_resync = [this] { ++resync_requests; }},
                                     clock);
             })).get();
  }

  void TearDown() override {
    asio::co_spawn(strand, handle.close(), asio::use_future).get();
    server->close();
    work.reset();
    runner.join();
    std::erase(logging::get(logging::Target::udp_voice).sinks(), log);
  }

  bool usable() const { return udp_usable(*handle.stats, clock->steady_now()); }

  asio::io_context io;
  asio::strand<asio::io_context::executor_type> strand = asio::make_strand(io);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread runner;
  std::optional<EchoServer> server;
  const std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  const std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  std::atomic<unsigned> resync_requests{0};
  base::Guarded<std::optional<ArrivedVoice>> voice_in;  // the last voice packet the transport handed over
  UdpVoiceHandle handle;
};

// Received voice is handed over with the moment its datagram came off the socket: a runtime
// busy for 300 ms before it reads the socket must not make the network look 300 ms late.
TEST_F(TransportOnAManualClock, VoiceIsStampedWhenItArrivesNotWhenItIsRead) {
  ASSERT_TRUE(server->wait_pings(0, 1, 5s));
  server->release_held();
  ASSERT_TRUE(log->wait_for("[udp-voice] ✓ UDP confirmado", 5s)) << log->text();

  // The echo server sends our datagram back: to the transport it is voice from the server.
  const base::SteadyTime sent_at = clock->steady_now();
  ASSERT_TRUE(handle.send_voice_now(
      mumble_wire::LegacyVoicePacket(mumble_wire::AudioPacket{.sequence = 5, .payload = mumble_wire::Opus{{1, 2, 3}}})));
  for (int look = 0; look < 50 && !voice_in.get(); ++look) std::this_thread::sleep_for(100ms);
  const std::optional<ArrivedVoice> taken = voice_in.get();
  ASSERT_TRUE(taken);
  // Earlier than the clock by the moments the datagram waited in the socket (the kernel's stamp).
  EXPECT_LE(taken->arrived_at, sent_at);
  EXPECT_LT(sent_at - taken->arrived_at, 50ms);
}

class WallClockStep : public TransportOnAManualClock, public ::testing::WithParamInterface<std::chrono::hours> {};

TEST_P(WallClockStep, LeavesPingTimeLivenessAndResyncTimingOnRealTime) {
  const auto step = GetParam();
  // The first ping's echo comes back 25 ms later, the wall clock having jumped meanwhile.
  ASSERT_TRUE(server->wait_pings(0, 1, 5s));
  ASSERT_TRUE(server->holding());
  clock->step_wall(step);
  clock->advance(25ms);
  server->release_held();
  ASSERT_TRUE(log->wait_for("[udp-voice] ✓ UDP confirmado (rtt ", 5s)) << log->text();
  EXPECT_EQ(handle.stats->rtt_ms.load(), 25u);
  EXPECT_TRUE(log->wait_for("✓ UDP confirmado (rtt 25 ms)", 0ms)) << log->text();
  EXPECT_TRUE(usable());

  // Replies stop, and the wall clock jumps again. Just short of 6 s the road still carries
  // voice; the transport's next look (it pings at once: 4 s have passed) agrees.
  server->echoing = false;
  clock->step_wall(step);
  clock->advance(5999ms);
  EXPECT_TRUE(usable());
  EXPECT_TRUE(server->wait_pings(server->pings(), 1, 5s));
  EXPECT_EQ(log->text().find("sin respuesta UDP"), std::string::npos) << log->text();

  // At 6 s voice goes back to the tunnel, and the log tells the true silence.
  clock->advance(1ms);
  EXPECT_FALSE(usable());
  EXPECT_TRUE(log->wait_for("[udp-voice] sin respuesta UDP desde hace 6000 ms — la voz vuelve al túnel TCP", 5s))
      << log->text();

  // The server is asked for a resync after 8 s of silence, not before.
  clock->advance(1999ms);
  EXPECT_TRUE(server->wait_pings(server->pings(), 3, 8s));  // three looks: one whole look at 7999 ms
  EXPECT_EQ(resync_requests.load(), 0u) << log->text();
  clock->advance(1ms);
  const auto asked = [&] { return resync_requests.load() == 1; };
  for (int look = 0; look < 50 && !asked(); ++look) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(asked()) << log->text();
  EXPECT_TRUE(log->wait_for("[udp-voice] pidiendo al servidor resync del nonce (sin respuesta a los pings UDP)", 0ms))
      << log->text();
}

INSTANTIATE_TEST_SUITE_P(BackAndForward, WallClockStep, ::testing::Values(-1h, 1h),
                         [](const auto& info) { return std::string(info.param < 0h ? "BackAnHour" : "ForwardAnHour"); });

}  // namespace
}  // namespace vorna::udp_voice
