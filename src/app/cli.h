#pragma once
// The command line the launcher starts us with. Long options only; usage errors exit 2,
// --help and --version exit 0.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vorna::app {

inline constexpr const char* program_name = "vorna-mumble-bridge";
inline constexpr const char* program_version = "0.17.2";

using CertDigest = std::array<std::uint8_t, 32>;

struct Cli {
  std::uint16_t port = 19999;
  std::optional<std::string> log_file;
  std::uint64_t watchdog_ms = 5000;
  std::string mumble_username;
  std::string mumble_host;
  std::uint16_t mumble_port = 64738;
  CertDigest mumble_cert_sha256{};  // the only server certificate we accept
};

// Either the parsed options, or the exit status when the parser already answered
// (help, version, usage error) on stdout/stderr.
using CliOutcome = std::variant<Cli, int>;
CliOutcome parse_cli(int argc, const char* const* argv);

// 64 hex digits, colons between bytes allowed (the form `openssl x509 -fingerprint` prints).
std::optional<CertDigest> parse_cert_digest(std::string text);

}  // namespace vorna::app
