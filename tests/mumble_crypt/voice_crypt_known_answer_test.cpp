// Datagrams checked against values derived outside this code base, so that encrypt and
// decrypt are not only checked against each other.
#include <gtest/gtest.h>

#include "mumble_crypt/voice_crypt.h"
#include "support/hex.h"

namespace vorna::mumble_crypt {
namespace {

using test::hex;
using Bytes = std::vector<std::uint8_t>;

Block block(const char* text) {
  const auto bytes = hex(text);
  Block b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return b;
}

TEST(VoiceCryptKnownAnswer, BlockCipherIsAes128) {
  // FIPS-197, appendix C.1.
  const Block key = block("000102030405060708090a0b0c0d0e0f");
  const VoiceCrypt crypt(key, key, key);
  const Block plain = block("00112233445566778899aabbccddeeff");
  const Block cipher = block("69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(crypt.encrypt_block(plain), cipher);
  EXPECT_EQ(crypt.decrypt_block(cipher), plain);
}

struct KnownAnswer {
  std::size_t plain_size;
  const char* datagram;
};

// Output of `python3 tests/mumble_crypt/ocb2_vectors.py` (an independent implementation on the
// openssl command line); rerun it and paste its lines here if the vectors ever change.
// key 2b7e151628aed2a6abf7158809cf4f3c, client nonce fe00112233445566778899aabbccddee, server nonce 0f1e2d3c4b5a69788796a5b4c3d2e1f0
// plain text byte i = (31 * i + length) mod 256; datagrams in the order sent.
constexpr KnownAnswer kKnownAnswers[] = {
    {0, "ff178cc0"},
    {1, "00199efb99"},
    {15, "01ec19ada9d173897cd59962883c643aaffbb7"},
    {16, "02892cf93a48a5e9dcaef9cf1eb3c7ea09ffa731"},
    {17, "03c6f3b7aada569ba55ca6f7d31f9cb614a19bf05d"},
    {32, "046ae0275986efa878ebfbc7194394c14ce4bbc253da4364371fd5c86abc8e5d041a9e81"},
    {33, "05711d560da6e465845f5bca8a8b6d2a84b6714ec46b751dc7df42a2d303e3697c7b19ead7"},
    {60, "06f1f06033ec272f70535dcb40c03516b2ff35641ccb9ce94da3dd4df670c9306203f5072f54bbc56672e671026e55eb205a25ef5b7ede8a1074b1a418f7d33c"},
};

const Block kKey = block("2b7e151628aed2a6abf7158809cf4f3c");
const Block kClientNonce = block("fe00112233445566778899aabbccddee");
const Block kServerNonce = block("0f1e2d3c4b5a69788796a5b4c3d2e1f0");

Bytes plain_text(std::size_t size) {
  Bytes plain(size);
  for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(31 * i + size);
  return plain;
}

TEST(VoiceCryptKnownAnswer, EncryptProducesTheReferenceDatagrams) {
  VoiceCrypt client(kKey, kClientNonce, kServerNonce);
  for (const auto& answer : kKnownAnswers) {
    SCOPED_TRACE(answer.plain_size);
    const Bytes plain = plain_text(answer.plain_size);
    Bytes datagram(plain.size() + kHeaderSize);
    ASSERT_EQ(client.encrypt(plain, datagram), datagram.size());
    EXPECT_EQ(datagram, hex(answer.datagram));
  }
  // Byte 0 of the client nonce was 0xFE: the second datagram carried into byte 1.
  EXPECT_EQ(client.encrypt_iv()[0], 0x06);
  EXPECT_EQ(client.encrypt_iv()[1], 0x01);
}

TEST(VoiceCryptKnownAnswer, DecryptRecoversTheReferencePlainTexts) {
  // The server side of the same keys: it receives from our client nonce.
  VoiceCrypt in_place(kKey, kServerNonce, kClientNonce);
  VoiceCrypt into_buffer(kKey, kServerNonce, kClientNonce);
  for (const auto& answer : kKnownAnswers) {
    SCOPED_TRACE(answer.plain_size);
    const Bytes expected = plain_text(answer.plain_size);

    Bytes datagram = hex(answer.datagram);
    const auto result = in_place.decrypt_in_place(datagram);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(Bytes(datagram.begin() + kHeaderSize, datagram.end()), expected);

    Bytes plain(expected.size());
    const auto copied = into_buffer.decrypt(hex(answer.datagram), plain);
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(copied.plain_size, expected.size());
    EXPECT_EQ(plain, expected);
  }
  EXPECT_EQ(in_place.good(), std::size(kKnownAnswers));
  EXPECT_EQ(in_place.lost(), 0u);
  EXPECT_EQ(in_place.late(), 0u);
}

}  // namespace
}  // namespace vorna::mumble_crypt
