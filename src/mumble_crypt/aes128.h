#pragma once
// AES-128 block encryption and decryption under one key, through OpenSSL's EVP layer so
// that AES-NI is used where the CPU has it. The key schedule is expanded once, when the
// object is built; the block calls allocate nothing.

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vorna::mumble_crypt {

inline constexpr std::size_t kBlockSize = 16;
using Block = std::array<std::uint8_t, kBlockSize>;

class Aes128 {
 public:
  // Throws std::runtime_error when OpenSSL cannot set up the cipher.
  explicit Aes128(std::span<const std::uint8_t, kBlockSize> key);

  // ECB over block_count consecutive blocks; in and out may be the same buffer.
  void encrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t block_count) const;
  void decrypt_blocks(const std::uint8_t* in, std::uint8_t* out, std::size_t block_count) const;

  Block encrypt(const Block& block) const;
  Block decrypt(const Block& block) const;

 private:
  struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const;
  };
  using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

  Context encryptor_;
  Context decryptor_;
};

}  // namespace vorna::mumble_crypt
