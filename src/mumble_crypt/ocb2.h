#pragma once
// OCB2 authenticated encryption over AES-128, in place on a caller's buffer of any length.
// The nonce is one 16-byte block; the tag returned is the whole 16-byte tag block, of which
// the voice datagram header keeps the first three bytes. Decryption leaves the plain text in
// the buffer whatever the tag turns out to be: the caller compares tags before trusting it.

#include <span>

#include "mumble_crypt/aes128.h"

namespace vorna::mumble_crypt {

Block ocb2_encrypt(const Aes128& aes, const Block& nonce, std::span<std::uint8_t> data);
Block ocb2_decrypt(const Aes128& aes, const Block& nonce, std::span<std::uint8_t> data);

}  // namespace vorna::mumble_crypt
