#pragma once
// Who may call the API: the game and local tools (curl, scripts), which send no Origin, and a
// page served from this machine's loopback (the voice page), and nobody else. A web page the
// player happens to visit could otherwise switch the microphone on or read the player's name and
// devices. "null" is no local tool's origin: a browser sends it from a sandboxed frame, a data:
// URL or after some redirects, so any site can make its script send it; file:// pages are
// refused with it. Host must name the loopback too, which keeps out a page on a host name that
// was rebound to 127.0.0.1 (DNS rebinding); HTTP/1.0 may omit Host.
//
// Pure functions of the header fields, asked once per request by plan_request.

#include <optional>
#include <string_view>

namespace vorna::http_api {

// localhost, an IPv4 loopback address (127.0.0.0/8) or [::1], each with or without ":port".
// Case-insensitive, as host names are.
bool is_loopback_authority(std::string_view authority);

// No Origin, or http(s):// with a loopback authority. Case-insensitive.
bool is_allowed_origin(std::optional<std::string_view> origin);

// The request line's version as Beast counts it (11 = HTTP/1.1). An absent Host is allowed
// only before HTTP/1.1, where it was optional.
bool is_allowed_host(std::optional<std::string_view> host, unsigned version);

}  // namespace vorna::http_api
