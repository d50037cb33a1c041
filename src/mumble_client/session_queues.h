#pragma once
// The bounded queues of one connection. Producers that find a queue full wait for room; a
// closed queue tells a producer that its consumer is gone, and the producer ends.

#include <cstddef>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

#include "mumble_wire/control_message.h"
#include "udp_voice/udp_transport.h"

namespace vorna::mumble_client {

// Session tasks -> control_writer_task.
using ControlQueue =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, mumble_wire::ControlMessage)>;
inline constexpr std::size_t control_writer_capacity = 128;

}  // namespace vorna::mumble_client
