/*
 * Accepts a TLS server by the SHA-256 of its certificate alone, and sorts a host string into
 * address, DNS name or neither. PinnedTlsClient's constructor configures the context and registers
 * verify_callback with the object's own address. During the handshake OpenSSL calls that back; it
 * hands the certificate's DER bytes to PinnedCertVerifier and keeps the answer in refusal_, to be
 * read once the handshake has failed. classify_server_name uses none of this state and can run at
 * any time.
 */
#include "mumble_client/pinned_cert_verifier.h"

#include <cctype>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace vorna::mumble_client {

const char* const offered_signature_schemes =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:"
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
    "ed25519";

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest digest{};
  unsigned int size = 0;
  // EVP_Digest writes straight into the array, whose 32 bytes are exactly what SHA-256 yields; a
  // failure throws, so a zeroed digest is never compared with the pin.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    throw std::runtime_error("sha256 failed");
  }
  return digest;
}

std::string format_digest(const Sha256Digest& digest) {
  std::string text = "[";
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) text += ", ";
    // No padding: byte 0x0a prints as "a" and 0 as "0", so the separators are needed to tell the
    // bytes apart.
    text += fmt::format("{:x}", digest[i]);
  }
  return text + "]";
}

std::optional<std::string> PinnedCertVerifier::verify_server_cert(std::span<const std::uint8_t> end_entity_der) const {
  const Sha256Digest got = sha256(end_entity_der);
  if (got == expected_sha256_) return std::nullopt;
  return fmt::format("mumble server cert sha256 mismatch: got {}, expected {}", format_digest(got),
                     format_digest(expected_sha256_));
}

void init_tls_provider() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

PinnedTlsClient::PinnedTlsClient(const Sha256Digest& expected_sha256)
    : verifier_(expected_sha256), context_(boost::asio::ssl::context::tls_client) {
  SSL_CTX* ctx = context_.native_handle();
  // Each setter returns 1 on success; anything else aborts construction, so no context with only
  // part of these limits gets out.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set1_sigalgs_list(ctx, offered_signature_schemes) != 1) {
    throw std::runtime_error("tls client configuration refused");
  }
  // The pin replaces certificate verification altogether: no chain is built, so nothing but
  // the digest can decide. SSL_VERIFY_PEER makes a refusal end the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The context keeps a bare pointer to this object, so it must stay at its address and outlive
  // every handshake made with the context; hence no copying.
  SSL_CTX_set_cert_verify_callback(ctx, &PinnedTlsClient::verify_callback, this);
}

int PinnedTlsClient::verify_callback(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<PinnedTlsClient*>(arg);
  X509* end_entity = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer, which is ours to free; end_entity is only
  // borrowed from the store and is not freed.
  const int size = end_entity ? i2d_X509(end_entity, &der) : -1;
  if (size <= 0) {
    self->refusal_ = "server sent no usable certificate";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  std::vector<std::uint8_t> bytes(der, der + size);
  OPENSSL_free(der);
  // An accepted certificate assigns nullopt, which also clears the text of an earlier refusal.
  self->refusal_ = self->verifier_.verify_server_cert(bytes);
  if (!self->refusal_) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

namespace {

bool is_label_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// A host name as a TLS server name: dot-separated labels of letters, digits, '-' and '_'
// (1-63 each, no hyphen at either end), 253 characters at most, one trailing dot allowed,
// and a last label that is not all digits (that would be a mistyped address).
std::optional<std::string> dns_name_problem(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return "invalid dns name length";
  std::size_t start = 0;
  bool last_all_digits = false;
  // The bound is inclusive so that an empty last label is seen: "a.." loses one dot, "a." then
  // gives "a" and, with start 2 equal to the size, an empty label that is refused.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63) return "invalid dns label length";
    if (label.front() == '-' || label.back() == '-') return "dns label starts or ends with '-'";
    // Starts afresh for each label, so only the last one counts: "10.example" passes, "example.10"
    // does not.
    last_all_digits = true;
    for (char c : label) {
      if (!is_label_char(c)) return fmt::format("invalid character '{}' in dns name", c);
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) last_all_digits = false;
    }
    start = end + 1;
  }
  if (last_all_digits) return "dns name ends with a numeric label";
  return std::nullopt;
}

}  // namespace

ServerName classify_server_name(std::string_view host) {
  boost::system::error_code not_an_address;
  const auto address = boost::asio::ip::make_address(std::string(host), not_an_address);
  if (!not_an_address) return address;
  if (auto problem = dns_name_problem(host)) return InvalidDnsName{std::move(*problem)};
  return std::string(host);
}

}  // namespace vorna::mumble_client
