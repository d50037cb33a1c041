#pragma once
// The HTTP server's bounds in time and number, so that no client, whatever it does or fails to
// do, holds a connection, a descriptor or the shutdown for long. The defaults are the bridge's
// (README, "HTTP API"); the server's own tests shorten them.

#include <chrono>
#include <cstddef>

namespace vorna::http_api {

struct ServerLimits {
  // Connections open at once. At the cap, the one that has waited longest on its client is
  // closed, so that a slot stays free for the next caller. Far below the 1024 descriptors a
  // process is commonly allowed, which the audio and Mumble connections share.
  std::size_t max_connections = 256;
  // Waiting for a request's first byte: after the connection opens, and between the requests
  // of a keep-alive connection.
  std::chrono::milliseconds idle = std::chrono::seconds(30);
  // From a request's first byte to the last byte of its body.
  std::chrono::milliseconds request = std::chrono::seconds(30);
  // For the client to take each answer (a write waits once the client's buffers are full).
  std::chrono::milliseconds write = std::chrono::seconds(10);
  // The lingering close: a refused body still arriving is read and dropped this long, so that
  // the client gets our answer rather than a reset.
  std::chrono::milliseconds linger = std::chrono::seconds(2);
  // After stop(), what a request still arriving gets to arrive whole.
  std::chrono::milliseconds stop_read_grace = std::chrono::seconds(3);
  // After stop(), the longest the connections get to finish; then every one still open is
  // closed, whatever it waits for.
  std::chrono::milliseconds drain = std::chrono::seconds(5);
};

}  // namespace vorna::http_api
