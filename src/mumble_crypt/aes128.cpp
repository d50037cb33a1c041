/*
 * Wraps two OpenSSL contexts under the same key, one set to encrypt and one to decrypt, and passes
 * whole runs of blocks through them. The single-block calls go through the multi-block ones, so
 * run() checks the size and result of every operation.
 */
#include "mumble_crypt/aes128.h"

#include <openssl/evp.h>

#include <climits>
#include <stdexcept>

namespace vorna::mumble_crypt {
namespace {

void run(EVP_CIPHER_CTX* context, const std::uint8_t* in, std::uint8_t* out, std::size_t block_count) {
  if (block_count == 0) return;
  // The byte count must fit OpenSSL's int: at most 134217727 blocks, or 2147483632 bytes.
  if (block_count > INT_MAX / kBlockSize) throw std::length_error("aes-128: too many blocks in one call");
  int written = 0;
  // ECB without padding keeps no state between calls, so one context serves every datagram.
  if (EVP_CipherUpdate(context, out, &written, in, static_cast<int>(block_count * kBlockSize)) != 1 ||
      written != static_cast<int>(block_count * kBlockSize)) {
    throw std::runtime_error("aes-128: block operation failed");
  }
}

}  // namespace

void Aes128::ContextDeleter::operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }

Aes128::Aes128(std::span<const std::uint8_t, kBlockSize> key)
    : encryptor_(EVP_CIPHER_CTX_new()), decryptor_(EVP_CIPHER_CTX_new()) {
  if (!encryptor_ || !decryptor_) throw std::runtime_error("aes-128: cannot allocate cipher context");
  for (auto [context, encrypting] : {std::pair{encryptor_.get(), 1}, std::pair{decryptor_.get(), 0}}) {
    // With padding on, decryption would hold back the last block and run() would throw on the
    // short count.
    if (EVP_CipherInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypting) != 1 ||
        EVP_CIPHER_CTX_set_padding(context, 0) != 1) {
      throw std::runtime_error("aes-128: cannot set up cipher");
    }
  }
}

// Even this const call works on the shared context, so two threads must not use one object for the
// same direction at once.
void Aes128::encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t block_count) const {
  run(encryptor_.get(), in, out, block_count);
}

void Aes128::decrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t block_count) const {
  run(decryptor_.get(), in, out, block_count);
}

Block Aes128::encrypt(const Block& block) const {
  Block out;
  encrypt_blocks(block.data(), out.data(), 1);
  return out;
}

Block Aes128::decrypt(const Block& block) const {
  Block out;
  decrypt_blocks(block.data(), out.data(), 1);
  return out;
}

}  // namespace vorna::mumble_crypt
