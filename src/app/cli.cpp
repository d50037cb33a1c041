/*
 * Turns the launcher's arguments into a Cli, or into an exit status when parsing ends early.
 * Defaults are set first, and CLI11 then overwrites only the fields whose options were given.
 * Numeric options pass through a validator that rewrites their text before conversion. The
 * certificate fingerprint stays text during parsing and becomes bytes only once parsing has
 * succeeded.
 */
#include "app/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <sstream>

#include "app/console_text.h"

#ifndef VORNA_DEFAULT_MUMBLE_HOST
#error "VORNA_DEFAULT_MUMBLE_HOST must come from the build"
#endif
#ifndef VORNA_DEFAULT_CERT_SHA256
#error "VORNA_DEFAULT_CERT_SHA256 must come from the build"
#endif

namespace vorna::app {

// Colons are dropped wherever they stand, so "AB:CD" and "ABCD" read alike. The length test must
// follow that removal: exactly 64 characters keep the index 2 * i + 1 in range for all 32 bytes.
std::optional<CertDigest> parse_cert_digest(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
  if (text.size() != 64) return std::nullopt;
  CertDigest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      // The cast matters because tolower is undefined for negative char values, which non-ASCII
      // bytes can be.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "3F" gives hi 3 and lo 15, so 3 * 16 + 15 = 63.
    digest[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return digest;
}

namespace {

// Numbers are decimal digits only, within the type's range. Left to itself the parser reads "010"
// as octal and "0x10" as hex, and takes "-1" for a 64-bit option as its largest value. The text is
// handed on without leading zeros, so nothing downstream can read it another way.
template <typename T>
CLI::Validator decimal_number() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        const std::string range = "0 to " + std::to_string(std::numeric_limits<T>::max());
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
          return "expected a decimal number (" + range + "), got '" + value + "'";
        }
        T number{};
        // The text is known to be non-empty and all digits here, so overflow is the only error
        // left. For a 16-bit option 65535 passes and 65536 is refused.
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (error == std::errc::result_out_of_range) return value + " is out of range (" + range + ")";
        // The validator edits the caller's string: "00080" becomes "80", and that is what gets
        // converted.
        value = std::to_string(number);
        return {};
      },
      "", "decimal number");
}

}  // namespace

CliOutcome parse_cli(int argc, const char* const* argv) {
  Cli cli;
  cli.mumble_host = VORNA_DEFAULT_MUMBLE_HOST;
  std::string cert_text = VORNA_DEFAULT_CERT_SHA256;

  CLI::App app{"", program_name};
  app.set_help_flag();  // added after the options, so help lists them last
  app.get_formatter()->column_width(40);

  // It has to be transform, not check: CLI11 discards a validator's edits under check, and the
  // leading zeros would come back.
  app.add_option("--port", cli.port, "Puerto HTTP a bindear en 127.0.0.1")
      ->transform(decimal_number<std::uint16_t>())
      ->option_text("PORT [default: 19999]");
  app.add_option("--log-file", cli.log_file,
                 "Path opcional para logging a archivo (además de stdout). El launcher puede "
                 "redireccionar el stream stdout/stderr a ese archivo al spawnar")
      ->option_text("LOG_FILE");
  app.add_option("--watchdog-ms", cli.watchdog_ms,
                 "Si no llegó /pos en este intervalo, desactivar positional audio")
      ->transform(decimal_number<std::uint64_t>())
      ->option_text("WATCHDOG_MS [default: 5000]");
  app.add_option("--mumble-username", cli.mumble_username,
                 "Username para conectarse al Mumble server. Si vacío, NO se conecta. Phase 1: "
                 "solo handshake/control channel, sin audio todavía")
      ->option_text("MUMBLE_USERNAME [default: ]");
  app.add_option("--mumble-host", cli.mumble_host, "Host del Mumble server")
      ->option_text("MUMBLE_HOST [default: " VORNA_DEFAULT_MUMBLE_HOST "]");
  app.add_option("--mumble-port", cli.mumble_port, "Puerto del Mumble server")
      ->transform(decimal_number<std::uint16_t>())
      ->option_text("MUMBLE_PORT [default: 64738]");
  app.add_option("--mumble-cert-sha256", cert_text,
                 "SHA-256 del certificado del Mumble server aceptado (64 hex, ':' opcional)")
      ->option_text("HEX")
      ->check(CLI::Validator(
          [](std::string& value) {
            // An empty string means accepted, any other text is the error shown. Using the same
            // parser as the final conversion keeps both in agreement on what is valid.
            return parse_cert_digest(value) ? std::string{}
                                            : std::string{"expected 64 hex digits, colons allowed"};
          },
          "HEX"));

  app.set_help_flag("--help", "Print help");
  app.set_version_flag("--version", std::string(program_name) + " " + program_version, "Print version");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and usage texts carry accents: printed as UTF-8 that a Windows console shows as such.
    std::ostringstream out;
    std::ostringstream err;
    // CLI11 also throws for help and version, with code 0. Its various nonzero error codes are all
    // folded into 2 below.
    const int code = app.exit(e, out, err);
    print_text(stdout, out.str());
    print_text(stderr, err.str());
    return code == 0 ? 0 : 2;
  }
  cli.mumble_cert_sha256 = *parse_cert_digest(cert_text);
  return cli;
}

}  // namespace vorna::app
