#pragma once
// How the listener claims its port, which differs by platform: a second bridge started on a
// port in use must fail to bind (exit 1) rather than share it.

#include <boost/asio/ip/tcp.hpp>

namespace vorna::http_api {

// Called on the open acceptor before bind.
void claim_address(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace vorna::http_api
