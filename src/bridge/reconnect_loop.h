#pragma once
// The Mumble reconnect loop: runs one session after another for as long as the process
// lives, 5 s after every end, without back-off and without limit. A failed session is logged
// with its outermost message only.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "mumble_client/session.h"

namespace vorna::bridge {

inline constexpr auto reconnect_delay = std::chrono::seconds(5);

boost::asio::awaitable<void> run_reconnect_loop(mumble_client::SessionConfig config,
                                                mumble_client::SessionShared shared);

}  // namespace vorna::bridge
