#pragma once
// run_session: one connection of the bridge to the Mumble server, from the name lookup to
// the end of the connection. It connects TCP, secures it with the pinned certificate, sends
// Version and Authenticate, sets up audio, starts the connection's tasks (control writer,
// ping, range and cell announcers) and then reads control messages and UDP voice until the
// server closes the connection (a normal return) or something fails (an exception whose
// outermost message names the step; the cause is nested). Everything the connection
// built is gone when it returns; the shared parts of the bridge state keep their values.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mumble_client/pinned_cert_verifier.h"
#include "mumble_client/session_audio_parts.h"
#include "state/bridge_state.h"

namespace vorna::mumble_client {

struct SessionConfig {
  std::string host;
  std::uint16_t port = 64738;
  std::string username;
  Sha256Digest expected_sha256{};
  // Nothing at all from the server for this long (connect and TLS handshake included) ends
  // the session: a server that died without closing the connection is noticed.
  std::chrono::milliseconds silence_limit = std::chrono::seconds(30);
  SessionAudioParts audio{};
};

// Runs one connection to its end. Never call it twice at the same time with the same parts.
boost::asio::awaitable<void> run_session(SessionConfig config, state::SessionShared shared);

// "server silent for 30s" (whole seconds), "server silent for 1500ms" otherwise.
std::string silence_message(std::chrono::milliseconds limit);

}  // namespace vorna::mumble_client
