#pragma once
// The control writer: frames one ControlMessage at a time onto any Asio AsyncWriteStream
// and returns only once the whole frame has been handed to the stream, so tunnelled voice
// and pings leave at once instead of waiting in a buffer.

#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "mumble_wire/control_frame.h"
#include "mumble_wire/control_message.h"

namespace vorna::mumble_wire {

class ControlWriter {
 public:
  // Writes message's frame. Not reentrant: await one write before starting the next.
  // asio::ssl::stream completes a write only after the TLS records have gone to the
  // socket, so there is nothing left to flush. Throws boost::system::system_error when the
  // write fails; the writer is given up then.
  template <class AsyncWriteStream>
  boost::asio::awaitable<void> write(AsyncWriteStream& stream, const ControlMessage& message) {
    send_buffer_.clear();
    append_control_frame(message, send_buffer_);
    co_await boost::asio::async_write(stream, boost::asio::buffer(send_buffer_),
                                      boost::asio::use_awaitable);
  }

 private:
  std::vector<std::uint8_t> send_buffer_;
};

}  // namespace vorna::mumble_wire
