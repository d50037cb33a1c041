/*
 * Decides from the Origin and Host header values whether a caller is on this machine. Both checks
 * end in is_loopback_authority, which lower-cases the text, splits off a port and compares what is
 * left with localhost, [::1] or an IPv4 address starting with 127. No state is kept, and a value
 * that does not parse is refused.
 */
#include "http_api/caller_check.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>

namespace vorna::http_api {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four dotted decimal parts of 0..255 each, the first 127.
bool is_ipv4_loopback(std::string_view text) {
  int parts = 0;
  unsigned first = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    unsigned value = 0;
    // The length check keeps the value small enough for unsigned, so from_chars cannot overflow.
    // An empty part fails too, which refuses "127..0.1" and "127.0.0.1.".
    if (!is_decimal(part) || part.size() > 3) return false;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

}  // namespace

bool is_loopback_authority(std::string_view authority) {
  const std::string text = lower(authority);
  std::string_view host = text;
  // The port, when given, is decimal: "[::1]:80", "localhost:80", not "localhost:" alone.
  const std::size_t colon = host.rfind(':');
  // A bare "[::1]" has its last colon inside the brackets, so no port is cut from it; an
  // unbracketed "::1" has several colons, stays whole and matches nothing below.
  if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos &&
      (host.front() == '[' || host.find(':') == colon)) {
    const std::string_view port = host.substr(colon + 1);
    if (!is_decimal(port) || port.size() > 5) return false;
    host = host.substr(0, colon);
  }
  return host == "localhost" || host == "[::1]" || is_ipv4_loopback(host);
}

bool is_allowed_origin(std::optional<std::string_view> origin) {
  if (!origin) return true;
  const std::string text = lower(*origin);
  for (const std::string_view scheme : {"http://", "https://"}) {
    // Everything after the scheme must be the authority, so even a trailing slash is refused.
    if (text.starts_with(scheme)) return is_loopback_authority(std::string_view(text).substr(scheme.size()));
  }
  return false;
}

bool is_allowed_host(std::optional<std::string_view> host, unsigned version) {
  if (!host) return version < 11;
  return is_loopback_authority(*host);
}

}  // namespace vorna::http_api
