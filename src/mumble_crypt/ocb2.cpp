#include "mumble_crypt/ocb2.h"

#include <bit>
#include <cstring>

namespace vorna::mumble_crypt {
namespace {

// A block read as a big-endian 128-bit integer (byte 0 most significant): the doubling
// and the length block are defined on that reading.
struct Wide {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
};

std::uint64_t big_endian(std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}

Wide load(const std::uint8_t* p) {
  Wide w;
  std::memcpy(&w.hi, p, 8);
  std::memcpy(&w.lo, p + 8, 8);
  return {big_endian(w.hi), big_endian(w.lo)};
}

void store(Wide w, std::uint8_t* p) {
  const std::uint64_t hi = big_endian(w.hi);
  const std::uint64_t lo = big_endian(w.lo);
  std::memcpy(p, &hi, 8);
  std::memcpy(p + 8, &lo, 8);
}

Wide operator^(Wide a, Wide b) { return {a.hi ^ b.hi, a.lo ^ b.lo}; }

Wide twice(Wide v) {
  const std::uint64_t carry = v.hi >> 63;
  return {(v.hi << 1) | (v.lo >> 63), (v.lo << 1) ^ (0x87 & (0 - carry))};
}

Wide thrice(Wide v) { return v ^ twice(v); }

Wide length_block(std::size_t remaining) { return {0, remaining * 8}; }

Wide encrypt(const Aes128& aes, Wide block) {
  std::uint8_t bytes[kBlockSize];
  store(block, bytes);
  aes.encrypt_blocks(bytes, bytes, 1);
  return load(bytes);
}

Block to_block(Wide w) {
  Block b;
  store(w, b.data());
  return b;
}

// The full blocks are the ones processed while more than 16 bytes remain, so a non-empty
// text always keeps a final block of 1 to 16 bytes for the pad.
struct Layout {
  std::size_t full_blocks;
  std::size_t final_size;
};

Layout layout_of(std::size_t size) {
  const std::size_t full = size == 0 ? 0 : (size - 1) / kBlockSize;
  return {full, size - full * kBlockSize};
}

// Every full block is whitened with its own delta on both sides of the block cipher. The
// deltas are regenerated for the second pass rather than stored, so the full blocks go
// through AES in one call (pipelined AES-NI) without any scratch memory.
void whiten(std::uint8_t* p, std::size_t full_blocks, Wide start) {
  Wide delta = start;
  for (std::size_t i = 0; i < full_blocks; ++i, p += kBlockSize) {
    delta = twice(delta);
    store(load(p) ^ delta, p);
  }
}

enum class Direction { encrypt, decrypt };

// Final block and tag, shared by both directions. The final bytes are XORed with the pad in
// place; T is the plain final bytes followed by the pad's own bytes beyond them, the one
// value both sides can compute.
Block finish(const Aes128& aes, Direction direction, std::uint8_t* final_block, std::size_t final_size, Wide delta,
             Wide checksum) {
  delta = twice(delta);
  std::uint8_t pad[kBlockSize];
  store(encrypt(aes, delta ^ length_block(final_size)), pad);
  std::uint8_t t[kBlockSize];
  std::memcpy(t, pad, kBlockSize);
  for (std::size_t j = 0; j < final_size; ++j) {
    const std::uint8_t before = final_block[j];
    final_block[j] ^= pad[j];
    t[j] = direction == Direction::encrypt ? before : final_block[j];
  }
  return to_block(encrypt(aes, thrice(delta) ^ checksum ^ load(t)));
}

}  // namespace

Block ocb2_encrypt(const Aes128& aes, const Block& nonce, std::span<std::uint8_t> data) {
  const auto [full_blocks, final_size] = layout_of(data.size());
  std::uint8_t* p = data.data();
  const Wide start = encrypt(aes, load(nonce.data()));

  Wide delta = start;
  Wide checksum;
  for (std::size_t i = 0; i < full_blocks; ++i) {
    std::uint8_t* block = p + i * kBlockSize;
    delta = twice(delta);
    const Wide plain = load(block);
    checksum = checksum ^ plain;
    store(plain ^ delta, block);
  }
  aes.encrypt_blocks(p, p, full_blocks);
  whiten(p, full_blocks, start);

  return finish(aes, Direction::encrypt, p + full_blocks * kBlockSize, final_size, delta, checksum);
}

Block ocb2_decrypt(const Aes128& aes, const Block& nonce, std::span<std::uint8_t> data) {
  const auto [full_blocks, final_size] = layout_of(data.size());
  std::uint8_t* p = data.data();
  const Wide start = encrypt(aes, load(nonce.data()));

  whiten(p, full_blocks, start);
  aes.decrypt_blocks(p, p, full_blocks);
  Wide delta = start;
  Wide checksum;
  for (std::size_t i = 0; i < full_blocks; ++i) {
    std::uint8_t* block = p + i * kBlockSize;
    delta = twice(delta);
    const Wide plain = load(block) ^ delta;
    checksum = checksum ^ plain;
    store(plain, block);
  }
  return finish(aes, Direction::decrypt, p + full_blocks * kBlockSize, final_size, delta, checksum);
}

}  // namespace vorna::mumble_crypt
