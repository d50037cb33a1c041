// POSIX: SO_REUSEADDR only lets us rebind over connections of an earlier run still in
// TIME_WAIT; a port another process listens on stays refused.
#include "http_api/listener_address_use.h"

namespace vorna::http_api {

void claim_address(boost::asio::ip::tcp::acceptor& acceptor) {
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
}

}  // namespace vorna::http_api
