// links: Threads::Threads
// Load for POST /pos over keep-alive connections on loopback: requests per second and the
// p50/p99 latency, for a running bridge. scripts/bench.sh starts one and calls this with
// 1 and with several connections.
//
//   http_pos_bench PORT CONNECTIONS SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Ends the whole process when the connection fails, so a caller can use the result unchecked. The
// caller owns the descriptor and closes it.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  // Without this, Nagle's algorithm could hold back a small request while earlier data is
  // unacknowledged, and the wait would show up as latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one response with an empty body (status line and headers up to the blank line).
bool read_response(int fd, std::string& buffer) {
  char chunk[4096];
  for (;;) {
    // The buffer is searched before reading, since one read may have brought in more than one
    // response's headers.
    const auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The 12 characters cover the version and the status code, so the reason phrase does not
      // matter.
      const bool ok = buffer.compare(0, 12, "HTTP/1.1 200") == 0;
      // Bytes after the blank line stay for the next call. A response with a body would leave that
      // body in front of the next status line and make the next check fail.
      buffer.erase(0, end + 4);
      return ok;
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Sends one request at a time and waits for its answer, so the load follows the server's pace. The
// deadline is checked between requests, so the last one may finish after it.
void client(int port, Clock::time_point until, std::vector<double>& latencies_us, std::atomic<bool>& failed) {
  const int fd = connect_to(port);
  std::string buffer;
  std::uint64_t i = 0;
  while (Clock::now() < until) {
    // x runs from 0.5 to 999.5 and starts again: request 1234 sends 234.5. The body's length
    // changes with the digits, so Content-Length is computed anew.
    const std::string body = "{\"x\":" + std::to_string(i % 1000) +
                             ".5,\"y\":-20.25,\"z\":3,\"yaw\":1.57,\"cell_id\":\"Tamriel\",\"player_name\":\"Bench\"}";
    const std::string request = "POST /pos HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const auto start = Clock::now();
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        !read_response(fd, buffer)) {
      failed = true;
      break;
    }
    latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ++i;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT CONNECTIONS SECONDS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int connections = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);

  // One vector per thread, all created before the threads start: recording needs no lock and the
  // references stay valid.
  std::vector<std::vector<double>> per_thread(static_cast<std::size_t>(connections));
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (auto& latencies : per_thread) {
    threads.emplace_back(client, port, until, std::ref(latencies), std::ref(failed));
  }
  for (auto& thread : threads) thread.join();
  // Taken after the joins, so requests that overran the deadline are divided by the time they
  // really took.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (const auto& latencies : per_thread) all.insert(all.end(), latencies.begin(), latencies.end());
  std::sort(all.begin(), all.end());
  // One failed connection voids the run. The empty case must return here, because size() - 1 below
  // would wrap around.
  if (all.empty() || failed) {
    std::fprintf(stderr, "requests failed\n");
    return 1;
  }
  // The index is rounded down: with 1000 samples, p99 is 0.99 * 999 = 989.01, so all[989].
  auto percentile = [&](double p) { return all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]; };
  std::printf("POST /pos, %d keep-alive connection(s): %.0f requests/s, p50 %.1f us, p99 %.1f us (%zu requests)\n",
              connections, static_cast<double>(all.size()) / elapsed, percentile(0.50), percentile(0.99), all.size());
  return 0;
}
