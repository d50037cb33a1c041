#pragma once
// VoiceCrypt: the OCB2-AES128 crypt of Mumble's legacy UDP voice channel. A datagram is a
// 4-byte header (IV byte 0, then the first three tag bytes) followed by the ciphertext, as
// long as the plain text. encrypt and decrypt work on the caller's buffers and allocate
// nothing. decrypt also runs the receive window (in order, ahead, late, too late, replay)
// and keeps the good/late/lost counters; a refused datagram changes none of that state.
// Not thread-safe: the UDP transport guards one instance with one mutex.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "mumble_crypt/aes128.h"

namespace vorna::mumble_crypt {

inline constexpr std::size_t kHeaderSize = 4;

// Why a datagram was refused; to_string gives the names the receive log prints.
enum class DecryptError : std::uint8_t { Eof, Repeat, Late, Mac };
std::string_view to_string(DecryptError error);

struct DecryptResult {
  std::optional<DecryptError> error;  // set when the datagram was refused
  std::size_t plain_size = 0;         // bytes of plain text when accepted

  bool ok() const { return !error; }
};

class VoiceCrypt {
 public:
  using Nonce = Block;

  // The key and the client and server nonces of a CryptSetup: we send from the client nonce
  // and receive from the server nonce.
  VoiceCrypt(std::span<const std::uint8_t, kBlockSize> key, std::span<const std::uint8_t, kBlockSize> client_nonce,
             std::span<const std::uint8_t, kBlockSize> server_nonce);
  // The same from CryptSetup's raw fields; nothing unless all three are exactly 16 bytes.
  static std::optional<VoiceCrypt> from_crypt_setup(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> client_nonce,
                                                    std::span<const std::uint8_t> server_nonce);

  // Starts over exactly as a newly built VoiceCrypt: new key, both IVs, empty replay
  // history, counters at zero.
  void set_key(std::span<const std::uint8_t, kBlockSize> key, std::span<const std::uint8_t, kBlockSize> client_nonce,
               std::span<const std::uint8_t, kBlockSize> server_nonce);
  // A server's resynchronisation (CryptSetup carrying only server_nonce) replaces the
  // receive IV and nothing else.
  void set_decrypt_iv(std::span<const std::uint8_t, kBlockSize> server_nonce);

  // datagram = 4 header bytes to fill, then the plain text, which becomes the ciphertext.
  // Advances the send IV. Throws std::invalid_argument if datagram is shorter than 4 bytes.
  void encrypt_in_place(std::span<std::uint8_t> datagram);
  // Writes the datagram for plain into out and returns its size (plain.size() + 4); out may
  // overlap plain. Throws std::invalid_argument if out is too small.
  std::size_t encrypt(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);

  // On acceptance the plain text is datagram[4, 4 + plain_size). The buffer's content after
  // a refusal is unspecified.
  DecryptResult decrypt_in_place(std::span<std::uint8_t> datagram);
  // On acceptance the plain text is plain_out[0, plain_size); plain_out may overlap the
  // datagram. Throws std::invalid_argument if plain_out is shorter than the ciphertext.
  DecryptResult decrypt(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> plain_out);

  std::uint32_t good() const { return good_; }
  std::uint32_t late() const { return late_; }
  std::uint32_t lost() const { return lost_; }
  // IVs as 16 bytes, byte 0 least significant: the nonce of the last datagram sent, and the
  // highest IV accepted so far (the server nonce before any).
  const Nonce& encrypt_iv() const { return encrypt_iv_; }
  const Nonce& decrypt_iv() const { return decrypt_iv_; }

  // One AES-128 operation under the key.
  Block encrypt_block(const Block& block) const { return aes_.encrypt(block); }
  Block decrypt_block(const Block& block) const { return aes_.decrypt(block); }

 private:
  DecryptResult decrypt_body(std::uint8_t iv_byte0, const std::uint8_t (&tag)[3], std::span<std::uint8_t> body);

  std::uint8_t decrypt_history_[256] = {};
  Aes128 aes_;
  Nonce encrypt_iv_{};
  Nonce decrypt_iv_{};
  std::uint32_t good_ = 0;
  std::uint32_t late_ = 0;
  std::uint32_t lost_ = 0;
};

}  // namespace vorna::mumble_crypt
