#pragma once
// The control reader: turns the bytes of any Asio AsyncReadStream (the TLS stream in a
// session; a plain socket or a pipe in tests) into ControlMessages, one per call, from a
// C++20 coroutine. A read may bring part of a frame or several frames; what is left over
// waits in the decoder for the next call.

#include <cstddef>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "mumble_wire/control_frame.h"
#include "mumble_wire/control_message.h"

namespace vorna::mumble_wire {

class ControlReader {
 public:
  // The next message, or nullopt when the peer ended the stream cleanly between frames.
  // Throws ControlChannelError for a frame that breaks the framing or does not decode, and
  // for an end of stream inside a frame ("bytes remaining on stream"); throws
  // boost::system::system_error for the stream's own errors (a TLS connection cut without
  // close_notify among them). The reader is not to be used again after it threw.
  // on_bytes() runs after every read that brought bytes, whole frame or not: a peer sending one
  // large frame slowly is still heard from.
  template <class AsyncReadStream, class OnBytes = void (*)()>
  boost::asio::awaitable<std::optional<ControlMessage>> read(AsyncReadStream& stream, OnBytes on_bytes = [] {}) {
    for (;;) {
      if (auto message = decoder_.next()) co_return message;
      if (at_end_) {
        decoder_.finish();
        co_return std::nullopt;
      }
      const auto room = decoder_.prepare(kMinReadSize);
      const auto [error, received] = co_await stream.async_read_some(
          boost::asio::buffer(room.data(), room.size()),
          boost::asio::as_tuple(boost::asio::use_awaitable));
      decoder_.commit(received);
      if (received > 0) on_bytes();
      if (error == boost::asio::error::eof) {
        at_end_ = true;
      } else if (error) {
        throw boost::system::system_error(error);
      }
    }
  }

  // Bytes received but not yet handed out as messages.
  std::size_t buffered() const { return decoder_.buffered(); }

 private:
  static constexpr std::size_t kMinReadSize = 16 * 1024;

  ControlFrameDecoder decoder_;
  bool at_end_ = false;
};

}  // namespace vorna::mumble_wire
