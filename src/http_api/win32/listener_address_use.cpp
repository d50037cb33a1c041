// Windows: SO_REUSEADDR there lets a second socket bind a port already listened on, so a second
// bridge would start instead of failing. SO_EXCLUSIVEADDRUSE refuses that, and Windows needs
// nothing to rebind over TIME_WAIT connections.
#include "http_api/listener_address_use.h"

// Asio brings in winsock2.h, which defines SO_EXCLUSIVEADDRUSE.
#include <boost/asio/detail/socket_option.hpp>

namespace vorna::http_api {

void claim_address(boost::asio::ip::tcp::acceptor& acceptor) {
  using exclusive_address_use = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(exclusive_address_use(true));
}

}  // namespace vorna::http_api
