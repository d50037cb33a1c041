// The Asio reader and writer over a real socket pair on the loopback interface.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "control_test_support.h"
#include "mumble_wire/control_builders.h"
#include "mumble_wire/control_reader.h"
#include "mumble_wire/control_writer.h"

namespace vorna::mumble_wire {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using testing::Bytes;
using testing::frame;

// Runs a test coroutine to completion on a fresh io_context, rethrowing what it threw.
template <class Test>
void run(Test test) {
  // co_spawn receives the callable rather than its result, so the lambda and its captures stay
  // alive while the coroutine runs. The handler only stores the exception, and it is rethrown once
  // run() has no work left, where GoogleTest can report it.
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(test), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

awaitable<std::pair<tcp::socket, tcp::socket>> socket_pair() {
  auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the system choose a free port, which is then read back through local_endpoint().
  tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(executor);
  // Connecting before accepting does not block: the acceptor is already listening, and the system
  // completes the handshake from its backlog.
  co_await client.async_connect(acceptor.local_endpoint(), use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(use_awaitable);
  co_return std::make_pair(std::move(client), std::move(server));
}

awaitable<std::vector<std::string>> read_all(tcp::socket& socket) {
  // One reader serves the whole stream, since bytes read past one frame belong to the next. The
  // loop ends at an empty result, the clean end of the stream.
  ControlReader reader;
  std::vector<std::string> printed;
  while (auto message = co_await reader.read(socket)) printed.push_back(to_string(*message));
  co_return printed;
}

TEST(ControlStream, WriterFramesReachTheReaderInOrderThenTheEnd) {
  run([]() -> awaitable<void> {
    auto [ours, theirs] = co_await socket_pair();
    const Bytes big(300'000, 0x42);  // needs many reads and a grown buffer
    // The tunnel carries a voice ping because that reads the same in both directions; an audio
    // packet gains a session number on its way from server to client.
    const std::vector<ControlMessage> sent = {
        make_version(), make_authenticate("Aldric"), make_ping(17, {}),
        make_text_message("SDR:700"), Other{99, big},
        make_udp_tunnel(PingPacket{1700000000000000}), make_ping(18, {})};

    // Write and read at the same time: the big frame need not fit the socket buffers.
    auto write_all = [&]() -> awaitable<void> {
      ControlWriter writer;
      for (const auto& message : sent) co_await writer.write(ours, message);
      // Ends the sending side only. Without it read_all would wait for more data and the combined
      // wait below would not finish.
      ours.shutdown(tcp::socket::shutdown_send);
    };
    using namespace asio::experimental::awaitable_operators;
    // The && runs both coroutines together and waits for both. The writer yields no value, so the
    // result is just the reader's vector.
    const auto received = co_await (write_all() && read_all(theirs));

    std::vector<std::string> expected;
    for (const auto& message : sent) expected.push_back(to_string(message));
    EXPECT_EQ(received, expected);
  });
}

TEST(ControlStream, ClosingInsideAFrameIsAnError) {
  for (const Bytes& torn : {Bytes{0x00, 0x03, 0x00},                       // inside the header
                            Bytes{0x00, 0x0B, 0x00, 0x00, 0x00, 0x05, 0x2A}}) {  // inside the body
    // Capturing torn by reference works because run() returns only after the coroutine has
    // finished, within the same loop pass.
    run([&]() -> awaitable<void> {
      auto [ours, theirs] = co_await socket_pair();
      Bytes bytes = frame(3, Bytes{});
      bytes.insert(bytes.end(), torn.begin(), torn.end());
      co_await asio::async_write(ours, asio::buffer(bytes), use_awaitable);
      ours.shutdown(tcp::socket::shutdown_send);

      ControlReader reader;
      // The whole Ping must come out first, even if the torn bytes arrived in the same read.
      auto first = co_await reader.read(theirs);
      EXPECT_TRUE(first && first->name() == "Ping");
      try {
        co_await reader.read(theirs);
        // ADD_FAILURE rather than FAIL, because FAIL contains a plain return, which a coroutine
        // may not use.
        ADD_FAILURE() << "expected an error";
      } catch (const ControlChannelError& e) {
        EXPECT_STREQ(e.what(), "bytes remaining on stream");
      }
    });
  }
}

TEST(ControlStream, DecodingErrorsAndWriteFailuresReachTheCaller) {
  run([]() -> awaitable<void> {
    auto [ours, theirs] = co_await socket_pair();
    // 0x800000 is one past the largest allowed payload. No body is sent, so the error has to come
    // from the header alone.
    const Bytes header = {0x00, 0x01, 0x00, 0x80, 0x00, 0x00};  // announces 8 MiB
    co_await asio::async_write(ours, asio::buffer(header), use_awaitable);
    ControlReader reader;
    try {
      co_await reader.read(theirs);
      ADD_FAILURE() << "expected an error";
    } catch (const ControlChannelError& e) {
      EXPECT_STREQ(e.what(), "packet too long");
    }

    // Closing our own end makes the next write fail locally, without depending on when the peer
    // notices.
    ours.close();
    ControlWriter writer;
    // With use_awaitable a failed operation is thrown as system_error at the co_await, and the
    // writer must let it through.
    EXPECT_THROW(co_await writer.write(ours, make_ping(1, {})), boost::system::system_error);
  });
}

}  // namespace
}  // namespace vorna::mumble_wire
