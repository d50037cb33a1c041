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
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/bridge_state.h"
#include "mumble_client/pinned_cert_verifier.h"

namespace vorna::mumble_client {

// User name -> the cell that user last announced.
using SourceCells = base::Shared<std::map<std::string, std::string>>;

struct SessionConfig {
  std::string host;
  std::uint16_t port = 64738;
  std::string username;
  Sha256Digest expected_sha256{};
  // Nothing at all from the server for this long (connect and TLS handshake included) ends
  // the session: a server that died without closing the connection is noticed.
  std::chrono::milliseconds silence_limit = std::chrono::seconds(30);
};

// The parts of the bridge state one connection works with.
struct SessionShared {
  base::Shared<state::AudioSettings> settings;
  std::shared_ptr<state::DiagCounters> diag;
  std::shared_ptr<std::atomic<std::uint32_t>> mic_level;
  base::Shared<std::shared_ptr<audio::CaptureHandle>> capture;
  base::Shared<std::shared_ptr<audio::PlaybackHandle>> playback;
  base::Shared<std::optional<std::string>> playback_error;
  base::Shared<std::optional<state::ListenerPos>> listener_pos;
  base::Shared<float> voice_range;
  base::Shared<std::map<std::uint32_t, std::string>> user_names;
  base::Shared<std::map<std::string, float>> source_ranges;
  SourceCells source_cells;
  base::Shared<std::string> current_cell;
};

// Runs one connection to its end. Never call it twice at the same time with the same parts.
boost::asio::awaitable<void> run_session(SessionConfig config, SessionShared shared);

// "server silent for 30s" (whole seconds), "server silent for 1500ms" otherwise.
std::string silence_message(std::chrono::milliseconds limit);

}  // namespace vorna::mumble_client
