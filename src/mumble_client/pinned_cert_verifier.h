#pragma once
// Trust in the Mumble server rests on one certificate pin: the SHA-256 of the server's
// end-entity certificate (its DER bytes). No root store, no chain, no host name and no
// validity period are looked at; the TLS library still checks the handshake signatures
// with the presented certificate's key, so only the holder of the pinned key gets through.
//
// make_pinned_tls_client() builds the OpenSSL client configuration of one connection:
// TLS 1.2 and 1.3 only, our nine signature schemes in order, no client certificate, no ALPN,
// and the pin as the only certificate verification.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

namespace vorna::mumble_client {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// "[3a, 0, ff, ...]": each byte in lowercase hex without leading zeros.
std::string format_digest(const Sha256Digest& digest);

class PinnedCertVerifier {
 public:
  explicit PinnedCertVerifier(const Sha256Digest& expected_sha256) : expected_sha256_(expected_sha256) {}

  // nullopt when the certificate is the pinned one; otherwise the refusal text
  // "mumble server cert sha256 mismatch: got [..], expected [..]".
  std::optional<std::string> verify_server_cert(std::span<const std::uint8_t> end_entity_der) const;

  const Sha256Digest& expected_sha256() const { return expected_sha256_; }

 private:
  Sha256Digest expected_sha256_;
};

// In OpenSSL's notation, the order we offer: rsa_pkcs1_sha256/384/512,
// ecdsa_secp256r1_sha256, ecdsa_secp384r1_sha384, rsa_pss_rsae_sha256/384/512, ed25519.
extern const char* const offered_signature_schemes;

// The TLS client configuration of one connection. The verifier's refusal text is kept so
// the session can give it as the cause of its "tls handshake" error.
class PinnedTlsClient {
 public:
  explicit PinnedTlsClient(const Sha256Digest& expected_sha256);
  PinnedTlsClient(const PinnedTlsClient&) = delete;
  PinnedTlsClient& operator=(const PinnedTlsClient&) = delete;

  boost::asio::ssl::context& context() { return context_; }
  // Why the last server certificate was refused, if it was.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  static int verify_callback(struct x509_store_ctx_st* store, void* self);

  PinnedCertVerifier verifier_;
  boost::asio::ssl::context context_;
  std::optional<std::string> refusal_;
};

// Initialises OpenSSL for the process; later calls do nothing.
void init_tls_provider();

// How the host is named to TLS: an IP address (no server name indication), a DNS name
// (sent as the server name), or neither (the reason why not).
struct InvalidDnsName {
  std::string reason;
};
using ServerName = std::variant<boost::asio::ip::address, std::string, InvalidDnsName>;
ServerName classify_server_name(std::string_view host);

}  // namespace vorna::mumble_client
