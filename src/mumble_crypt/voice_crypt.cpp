/*
 * Encrypts and decrypts voice datagrams made of a four-byte header (the low IV byte, then three
 * tag bytes) and a body. Each direction has its own IV counter. Sending steps its counter before
 * each datagram; receiving rebuilds the sender's full IV from the one byte in the header, and
 * decrypt_body moves the receive IV, the replay history and the counters only once the tag has
 * matched. The copying calls move the body first and then share the in-place path.
 */
#include "mumble_crypt/voice_crypt.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "mumble_crypt/ocb2.h"

namespace vorna::mumble_crypt {
namespace {

// Window edges: a datagram may arrive up to 29 steps behind the receive IV and still count
// as late; from 30 behind on it is refused.
constexpr int kOldestLate = -29;

constexpr const char* kOutputTooSmall = "voice crypt: output buffer too small";

Block copy_of(std::span<const std::uint8_t, kBlockSize> bytes) {
  Block block;
  std::copy(bytes.begin(), bytes.end(), block.begin());
  return block;
}

// IVs are 128-bit little-endian counters: byte 0 carries into byte 1 and onward.
void increment(Block& iv) {
  // Stops at the first byte that does not wrap: FF 00 becomes 00 01, and 05 00 becomes 06 00.
  for (auto& byte : iv) {
    if (++byte != 0) return;
  }
}

// Moves an IV forward or back by a small step, carrying from byte 0 upward. FE 01 plus 3 gives 01
// 02, and 01 02 minus 3 gives FE 01.
Block add_signed(Block iv, int step) {
  if (step >= 0) {
    unsigned carry = static_cast<unsigned>(step);
    for (std::size_t i = 0; i < iv.size() && carry != 0; ++i) {
      const unsigned sum = iv[i] + carry;
      iv[i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
  } else {
    unsigned borrow = static_cast<unsigned>(-step);
    for (std::size_t i = 0; i < iv.size() && borrow != 0; ++i) {
      const unsigned take = borrow & 0xFF;
      const unsigned next_borrow = (borrow >> 8) + (iv[i] < take ? 1 : 0);
      iv[i] = static_cast<std::uint8_t>(iv[i] - take);
      borrow = next_borrow;
    }
  }
  return iv;
}

}  // namespace

std::string_view to_string(DecryptError error) {
  switch (error) {
    case DecryptError::Eof: return "Eof";
    case DecryptError::Repeat: return "Repeat";
    case DecryptError::Late: return "Late";
    case DecryptError::Mac: return "Mac";
  }
  return "?";
}

VoiceCrypt::VoiceCrypt(std::span<const std::uint8_t, kBlockSize> key,
                       std::span<const std::uint8_t, kBlockSize> client_nonce,
                       std::span<const std::uint8_t, kBlockSize> server_nonce)
    : aes_(key), encrypt_iv_(copy_of(client_nonce)), decrypt_iv_(copy_of(server_nonce)) {}

std::optional<VoiceCrypt> VoiceCrypt::from_crypt_setup(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> client_nonce,
                                                       std::span<const std::uint8_t> server_nonce) {
  // The fixed-size first() calls below require at least 16 bytes, so the lengths are settled here;
  // a wrong one gives nullopt rather than an exception.
  if (key.size() != kBlockSize || client_nonce.size() != kBlockSize || server_nonce.size() != kBlockSize) {
    return std::nullopt;
  }
  return std::optional<VoiceCrypt>(std::in_place, key.first<kBlockSize>(), client_nonce.first<kBlockSize>(),
                                   server_nonce.first<kBlockSize>());
}

// Replaces the whole object, so the history and the counters go along with the key and both IVs.
void VoiceCrypt::set_key(std::span<const std::uint8_t, kBlockSize> key,
                         std::span<const std::uint8_t, kBlockSize> client_nonce,
                         std::span<const std::uint8_t, kBlockSize> server_nonce) {
  *this = VoiceCrypt(key, client_nonce, server_nonce);
}

// Moves only the receive IV; the key, the sending IV, the history and the counters stay as they
// are.
void VoiceCrypt::set_decrypt_iv(std::span<const std::uint8_t, kBlockSize> server_nonce) {
  decrypt_iv_ = copy_of(server_nonce);
}

void VoiceCrypt::encrypt_in_place(std::span<std::uint8_t> datagram) {
  if (datagram.size() < kHeaderSize) throw std::invalid_argument("voice crypt: datagram shorter than its header");
  // Stepping first means the first datagram goes out under client_nonce plus one, and no two
  // datagrams in a row share a nonce.
  increment(encrypt_iv_);
  const Block tag = ocb2_encrypt(aes_, encrypt_iv_, datagram.subspan(kHeaderSize));
  datagram[0] = encrypt_iv_[0];
  std::copy_n(tag.begin(), 3, datagram.begin() + 1);
}

std::size_t VoiceCrypt::encrypt(std::span<const std::uint8_t> plain, std::span<std::uint8_t> out) {
  const std::size_t size = plain.size() + kHeaderSize;
  // Checked before anything is written or the IV steps, so a refused call uses up no nonce.
  if (out.size() < size) throw std::invalid_argument(kOutputTooSmall);
  // memmove lets plain overlap out; the header is written only after the body has been moved and
  // encrypted.
  if (!plain.empty()) std::memmove(out.data() + kHeaderSize, plain.data(), plain.size());
  encrypt_in_place(out.first(size));
  return size;
}

DecryptResult VoiceCrypt::decrypt_in_place(std::span<std::uint8_t> datagram) {
  if (datagram.size() < kHeaderSize) return {DecryptError::Eof};
  const std::uint8_t tag[3] = {datagram[1], datagram[2], datagram[3]};
  return decrypt_body(datagram[0], tag, datagram.subspan(kHeaderSize));
}

DecryptResult VoiceCrypt::decrypt(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> plain_out) {
  if (datagram.size() < kHeaderSize) return {DecryptError::Eof};
  const std::size_t size = datagram.size() - kHeaderSize;
  if (plain_out.size() < size) throw std::invalid_argument(kOutputTooSmall);
  // The header is copied out first: plain_out may overlap it.
  const std::uint8_t iv_byte0 = datagram[0];
  const std::uint8_t tag[3] = {datagram[1], datagram[2], datagram[3]};
  if (size != 0) std::memmove(plain_out.data(), datagram.data() + kHeaderSize, size);
  return decrypt_body(iv_byte0, tag, plain_out.first(size));
}

DecryptResult VoiceCrypt::decrypt_body(std::uint8_t iv_byte0, const std::uint8_t (&tag)[3],
                                       std::span<std::uint8_t> body) {
  // The header names only byte 0 of the IV; the sender's IV is taken to be the one nearest to
  // ours with that byte, from 128 behind to 127 ahead.
  const int step = static_cast<std::int8_t>(static_cast<std::uint8_t>(iv_byte0 - decrypt_iv_[0]));
  // With our byte 0 at FE, a header byte of 02 gives step 4 and carries into byte 1; FA gives step
  // -4, a late datagram.
  const Block candidate = add_signed(decrypt_iv_, step);
  const bool late = step <= 0;
  if (step < kOldestLate) return {DecryptError::Late};
  // Byte 0 picks the history slot and byte 1 tells apart IVs 256 steps from each other, which
  // share that slot. Step 0 counts as late, so a second copy of the newest datagram is caught here
  // too.
  if (late && decrypt_history_[iv_byte0] == candidate[1]) return {DecryptError::Repeat};

  // From here on the body is overwritten, even when the result is Mac; the Late and Repeat returns
  // above leave it still encrypted.
  const Block computed = ocb2_decrypt(aes_, candidate, body);
  const unsigned mismatch = (computed[0] ^ tag[0]) | (computed[1] ^ tag[1]) | (computed[2] ^ tag[2]);
  if (mismatch != 0) return {DecryptError::Mac};

  decrypt_history_[iv_byte0] = candidate[1];
  ++good_;
  if (late) {
    // A late arrival was counted lost when its successor came; take it back, but an estimate
    // of datagrams never received cannot go below none.
    ++late_;
    if (lost_ > 0) --lost_;
  } else {
    // Only a step ahead moves the IV. If 13 follows 10, two are counted lost (11 and 12); when 11
    // then arrives at step -2, the count drops to one and the IV stays at 13.
    decrypt_iv_ = candidate;
    lost_ += static_cast<std::uint32_t>(step - 1);
  }
  return {std::nullopt, body.size()};
}

}  // namespace vorna::mumble_crypt
