// links: vorna_http_api
// /health while others ask GET /audio/speakers with the roster full (4096 players with names of
// 1024 bytes, an answer of about 5 MB): the real routes and server on one runtime thread, as in
// the bridge, and clients on threads of their own. /health is asked every 10 ms on a keep-alive
// connection; its p50, p99 and worst wait are printed with no pollers, with four pollers each
// asking once a second (the voice page's pace) and with four asking back to back.
//
//   speakers_health_bench [SECONDS per case, 5 by default] [--tsv]
//
// bench/speakers_health.sh builds it in this tree and in an older one and prints both side by
// side, so it compiles against a tree from before the answers thread too.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/thread_name.h"
#include "http_api/routes.h"
#include "http_api/server.h"
#include "shared_blocks/shared_memory.h"
#include "shared_blocks/talking_shm.h"
#include "state/bridge_state.h"

#if __has_include("http_api/shared_answer.h")
#define VORNA_HAS_ANSWERS_THREAD 1
#endif

namespace {

using namespace vorna;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string crowd_name(std::uint32_t i) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "-%05u", i);
  return std::string(state::max_name_bytes - 6, 'x') + digits;
}

class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    socket_.set_option(tcp::no_delay(true));
  }

  // The size of the answer's body; 0 when it was not a 200.
  std::size_t get(std::string_view path) {
    http::request<http::empty_body> request{http::verb::get, path, 11};
    request.set(http::field::host, "127.0.0.1");
    http::write(socket_, request);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket_, buffer_, parser);
    return parser.get().result() == http::status::ok ? parser.get().body().size() : 0;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

struct Case {
  const char* name;
  int pollers;
  Clock::duration pause;  // between one poller's requests
};

struct Figures {
  double p50_ms, p99_ms, max_ms;
  std::size_t asked;
  double speakers_per_s;
  std::size_t answer_bytes;
};

Figures run(const Case& c, std::uint16_t port, Clock::duration length) {
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> answered{0}, answer_bytes{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < c.pollers; ++i) {
    pollers.emplace_back([&, i] {
      Client client(port);
      // Paced pollers start spread over their pause, as independent pages would.
      auto next = Clock::now() + c.pause * i / std::max(c.pollers, 1);
      while (!stop) {
        if (c.pause > Clock::duration::zero()) {
          while (!stop && Clock::now() < next) std::this_thread::sleep_for(5ms);
          if (stop) break;
          next += c.pause;
        }
        const std::size_t bytes = client.get("/audio/speakers");
        if (bytes == 0) {
          std::fprintf(stderr, "GET /audio/speakers failed\n");
          std::exit(1);
        }
        answer_bytes = bytes;
        ++answered;
      }
    });
  }
  std::vector<double> waits_ms;
  {
    Client health(port);
    const auto start = Clock::now();
    while (Clock::now() - start < length) {
      const auto asked = Clock::now();
      if (health.get("/health") == 0) {
        std::fprintf(stderr, "GET /health failed\n");
        std::exit(1);
      }
      waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      std::this_thread::sleep_for(10ms);
    }
  }
  const double seconds = std::chrono::duration<double>(length).count();
  const std::size_t speakers = answered;
  stop = true;
  for (auto& poller : pollers) poller.join();
  std::sort(waits_ms.begin(), waits_ms.end());
  const auto at = [&](double p) { return waits_ms[static_cast<std::size_t>(p * static_cast<double>(waits_ms.size() - 1))]; };
  return {at(0.5), at(0.99), waits_ms.back(), waits_ms.size(), static_cast<double>(speakers) / seconds, answer_bytes};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  bool tsv = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tsv") == 0) {
      tsv = true;
    } else if (std::strncmp(argv[i], "--benchmark", 11) != 0) {  // scripts/bench.sh's options are not ours
      seconds = std::atof(argv[i]);
    }
  }
  const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  const std::string block = shared_blocks::overlay_object_name() + ".bench." + std::to_string(std::random_device{}());
  state::BridgeState state("me", state::AudioSettings{}, std::make_shared<state::PlayerPosition>(),
                           shared_blocks::TalkingShm::create(block));
  for (std::uint32_t session = 1; session <= state::max_users; ++session) {
    state.roster->set_name(session, crowd_name(state::max_users - session));
    state.roster->announce_range(session, 1000.0f + static_cast<float>(session));
    state.roster->announce_cell(session, state::CellId("Tamriel"));
  }

  asio::thread_pool files(1);
  const auto mixer_slot = base::make_shared_guarded<std::shared_ptr<audio::Mixer>>();
#ifdef VORNA_HAS_ANSWERS_THREAD
  asio::thread_pool answers(1);
  asio::post(answers, [] { base::name_this_thread("vorna-answers"); });
  const http_api::ApiParts parts{.state = state,
                                 .engine = nullptr,
                                 .mixer_slot = mixer_slot,
                                 .files = files.get_executor(),
                                 .answers = answers.get_executor()};
#else
  const http_api::ApiParts parts{
      .state = state, .engine = nullptr, .mixer_slot = mixer_slot, .files = files.get_executor()};
#endif
  asio::io_context io(1);
  http_api::HttpServer server(io, 0, http_api::build_routes(parts));
  const std::uint16_t port = server.local_endpoint().port();
  auto serving = asio::co_spawn(io, server.serve(), asio::use_future);
  std::thread runtime([&] {
    base::name_this_thread("vorna-io");
    io.run();
  });

  const Case cases[] = {
      {"no pollers", 0, Clock::duration::zero()},
      {"4 pollers, 1/s each", 4, 1s},
      {"4 pollers, back to back", 4, Clock::duration::zero()},
  };
  if (!tsv) std::printf("GET /health with %zu players of %zu-byte names, %.0f s per case:\n", state::max_users, state::max_name_bytes, seconds);
  for (const Case& c : cases) {
    const Figures f = run(c, port, length);
    if (tsv) {
      std::printf("%s\t%.2f\t%.2f\t%.1f\t%.1f\t%zu\n", c.name, f.p50_ms, f.p99_ms, f.max_ms, f.speakers_per_s, f.answer_bytes);
    } else {
      std::printf("  %-24s p50 %7.2f ms  p99 %7.2f ms  max %7.1f ms  (%zu asked)  speakers answers %5.1f/s of %zu bytes\n",
                  c.name, f.p50_ms, f.p99_ms, f.max_ms, f.asked, f.speakers_per_s, f.answer_bytes);
    }
    std::fflush(stdout);
  }

  server.stop();
  serving.wait();
  io.stop();
  runtime.join();
  shared_blocks::SharedMemory::remove(block);
  return 0;
}
