/*
 * Checks the command line parser from argument list to outcome, which holds either the parsed
 * options or an exit code. The tests go through parse, which supplies the program name, so they
 * list options alone. Where options are expected, std::get throws on an exit code and so fails the
 * test. The certificate digest parser is also tested directly.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorna::app {
namespace {

CliOutcome parse(std::vector<const char*> args) {
  args.insert(args.begin(), "vorna-mumble-bridge");
  return parse_cli(static_cast<int>(args.size()), args.data());
}

TEST(Cli, DefaultsWithoutOptions) {
  const Cli cli = std::get<Cli>(parse({}));
  EXPECT_EQ(cli.port, 19999);
  EXPECT_FALSE(cli.log_file);
  EXPECT_EQ(cli.watchdog_ms, 5000u);
  EXPECT_EQ(cli.mumble_username, "");
  EXPECT_EQ(cli.mumble_host, VORNA_TEST_DEFAULT_HOST);
  EXPECT_EQ(cli.mumble_port, 64738);
}

TEST(Cli, EveryOptionIsRead) {
  // The numbers sit at the top of their ranges: 18446744073709551615 is 2^64 - 1 and 65535 is 2^16
  // - 1. The digest mixes upper and lower case, and its 32 pairs fill indexes 0 to 31.
  const Cli cli = std::get<Cli>(parse({"--port", "1234", "--log-file", "x.log", "--watchdog-ms", "18446744073709551615",
                                       "--mumble-username", "Ana María", "--mumble-host", "voice.example.org",
                                       "--mumble-port", "65535", "--mumble-cert-sha256",
                                       "AB:cd:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:"
                                       "99:aa:bb:cc:dd"}));
  EXPECT_EQ(cli.port, 1234);
  EXPECT_EQ(cli.log_file, "x.log");
  EXPECT_EQ(cli.watchdog_ms, 18446744073709551615ull);
  EXPECT_EQ(cli.mumble_username, "Ana María");
  EXPECT_EQ(cli.mumble_host, "voice.example.org");
  EXPECT_EQ(cli.mumble_port, 65535);
  EXPECT_EQ(cli.mumble_cert_sha256[0], 0xab);
  EXPECT_EQ(cli.mumble_cert_sha256[1], 0xcd);
  EXPECT_EQ(cli.mumble_cert_sha256[31], 0xdd);
}

// Numbers are read as decimal, leading zeros included; anything else is a usage error (exit 2).
TEST(Cli, NumbersAreDecimalAndInRange) {
  // Read as octal, 010 would give 8 instead of 10.
  const Cli cli = std::get<Cli>(parse({"--port", "010", "--watchdog-ms", "0000250", "--mumble-port", "00064738"}));
  EXPECT_EQ(cli.port, 10);
  EXPECT_EQ(cli.watchdog_ms, 250u);
  EXPECT_EQ(cli.mumble_port, 64738);

  // 65536 and 18446744073709551616 are each one past the largest value; the others hold a sign, a
  // space, a prefix, an exponent, a unit or nothing at all.
  const std::vector<std::vector<const char*>> refused = {
      {"--port", "0x52D1"}, {"--port", "65536"}, {"--port", "-1"}, {"--port", "+80"}, {"--port", " 80"},
      {"--port", ""}, {"--mumble-port", "0o17"}, {"--mumble-port", "1e3"},
      {"--watchdog-ms", "-1"}, {"--watchdog-ms", "99999999999999999999"}, {"--watchdog-ms", "18446744073709551616"},
      {"--watchdog-ms", "5000ms"}, {"--watchdog-ms", "0b101"},
  };
  for (const auto& args : refused) {
    const CliOutcome outcome = parse(args);
    // ASSERT leaves the test here, before std::get could throw on an outcome that holds options.
    ASSERT_TRUE(std::holds_alternative<int>(outcome)) << args[0] << " '" << args[1] << "'";
    EXPECT_EQ(std::get<int>(outcome), 2) << args[0] << " '" << args[1] << "'";
  }
}

TEST(CertDigest, AcceptsPlainAndColonFormsOnly) {
  const std::string plain(64, 'f');
  ASSERT_TRUE(parse_cert_digest(plain));
  EXPECT_EQ((*parse_cert_digest(plain))[5], 0xff);
  // 63 digits leave half a byte, 66 make 33 bytes, and g is no hex digit. The last one has the
  // right length of 64, so only its space can get it refused.
  for (const std::string& bad : {std::string(63, 'a'), std::string(66, 'a'), std::string(64, 'g'), std::string(""),
                                std::string(62, 'a') + " a"}) {
    EXPECT_FALSE(parse_cert_digest(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorna::app
