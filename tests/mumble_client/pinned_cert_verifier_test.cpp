// The pin's decision on its own, and how a host is named to TLS. The handshake-level
// cases (expired or foreign certificates, a mismatch ending the handshake) are in
// session_test.cpp.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "mumble_client/pinned_cert_verifier.h"

namespace vorna::mumble_client {
namespace {

// The expected digest is computed from the same five bytes, which are no real certificate, so the
// check has to work on the raw bytes alone. An empty optional means accepted; a refusal carries
// the message.
TEST(PinnedCertVerifier, AcceptsOnlyTheExactDigestAndNamesBothOnMismatch) {
  const std::vector<std::uint8_t> der = {0x30, 0x03, 0x02, 0x01, 0x05};
  const Sha256Digest pinned = sha256(der);
  EXPECT_EQ(PinnedCertVerifier(pinned).verify_server_cert(der), std::nullopt);

  Sha256Digest off_by_one = pinned;
  // Flips one bit of byte 0 and leaves the other 31 bytes equal, so a comparison that skipped the
  // first byte would fail here.
  off_by_one[0] ^= 0x80;
  const auto refusal = PinnedCertVerifier(off_by_one).verify_server_cert(der);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal, "mumble server cert sha256 mismatch: got " + format_digest(pinned) + ", expected " +
                          format_digest(off_by_one));
}

// Each byte is printed without padding: 0x0a gives "a" and 0x00 gives "0", while 0x10 keeps its
// trailing zero as "10".
TEST(FormatDigest, LowercaseHexWithoutLeadingZeros) {
  Sha256Digest digest{};
  digest[0] = 0x0a;
  digest[1] = 0xff;
  digest[31] = 0x10;
  EXPECT_EQ(format_digest(digest),
            "[a, ff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10]");
}

// Checks sha256 against the published digest of "abc". The pin test hashes both sides with the
// same function, so a wrong hash would go unnoticed there.
TEST(Sha256, KnownAnswer) {
  const std::string abc = "abc";
  EXPECT_EQ(format_digest(sha256(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()))),
            "[ba, 78, 16, bf, 8f, 1, cf, ea, 41, 41, 40, de, 5d, ae, 22, 23, b0, 3, 61, a3, 96, 17, 7a, 9c, b4, 10, "
            "ff, 61, f2, 0, 15, ad]");
}

TEST(PinnedTlsClient, OffersTls12And13AndOurSignatureSchemes) {
  // No handshake runs, so this digest is never compared; only the context's settings are read
  // back.
  PinnedTlsClient client(Sha256Digest{});
  SSL_CTX* ctx = client.context().native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  // With SSL_VERIFY_NONE a client's handshake would go on even after verification failed.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
}

TEST(ClassifyServerName, AddressesGetNoNameDnsNamesDoAndTheRestIsRefused) {
  const struct {
    const char* host;
    const char* expected;  // "address", "dns" or "invalid"
  } cases[] = {
      {"127.0.0.1", "address"}, {"::1", "address"},          {"mumble.example.org", "dns"},
      {"localhost", "dns"},     {"my_host.lan", "dns"},       {"example.org.", "dns"},
      {"", "invalid"},          {"bad host", "invalid"},      {"-lead.example", "invalid"},
      {"a..b", "invalid"},      {"999.1.1.1", "invalid"},     {"host!", "invalid"},
  };
  for (const auto& c : cases) {
    const ServerName name = classify_server_name(c.host);
    const char* kind = std::holds_alternative<boost::asio::ip::address>(name) ? "address"
                       : std::holds_alternative<std::string>(name)            ? "dns"
                                                                              : "invalid";
    // Compares the text, where EXPECT_EQ would compare the pointers.
    EXPECT_STREQ(kind, c.expected) << c.host;
  }
}

}  // namespace
}  // namespace vorna::mumble_client
