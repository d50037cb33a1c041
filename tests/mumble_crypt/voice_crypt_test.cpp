/*
 * Checks that voice datagrams survive the trip between two VoiceCrypt ends whose nonces mirror
 * each other, and that refused ones leave the receiver as it was. Most tests run on a Channel,
 * which encrypts numbered datagrams in order and keeps them, so that a test can skip, delay,
 * repeat or damage one by its number. The receiver's IV and counters are copied into a State
 * before and after a delivery and compared whole. The remaining tests cover building from setup
 * fields, changing keys or nonces, and buffers that are too small.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "mumble_crypt/voice_crypt.h"

namespace vorna::mumble_crypt {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr Block kKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
// In a Channel this fills the direction that is not used, so a mix-up of the two nonces would make
// every delivery fail.
constexpr Block kOtherNonce = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// A nonce whose two low bytes are chosen; the rest has a pattern so that carries and borrows
// past byte 1 would show.
Block nonce(std::uint8_t byte0, std::uint8_t byte1) {
  return {byte0, byte1, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99};
}

// The 128-bit little-endian IV moved by a signed step.
Block offset(Block iv, int step) {
  // The whole step enters as the first carry, and what is left after the last byte is dropped, so
  // the IV wraps at 128 bits.
  int carry = step;
  for (auto& byte : iv) {
    const int sum = byte + carry;
    byte = static_cast<std::uint8_t>(sum & 0xFF);
    // Taking off the low byte first makes the division exact for negative sums too. Byte 0x01
    // moved by -3 gives -2, is stored as 0xFE and passes (-2 - 254) / 256 = -1 on as the borrow.
    carry = (sum - (sum & 0xFF)) / 256;
  }
  return iv;
}

// The seed shifts the whole pattern, so text decrypted from the wrong datagram does not match;
// seeds 256 apart would give the same text.
Bytes plain_for(std::size_t seed, std::size_t size) {
  Bytes plain(size);
  for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(seed * 13 + i * 7 + 1);
  return plain;
}

// What a refused datagram must leave untouched. The replay history is not visible here, so tests
// check it by delivering the genuine datagram afterwards.
struct State {
  Block decrypt_iv;
  std::uint32_t good, late, lost;
  friend bool operator==(const State&, const State&) = default;
};

State state_of(const VoiceCrypt& crypt) { return {crypt.decrypt_iv(), crypt.good(), crypt.late(), crypt.lost()}; }

// One direction of a voice channel: datagram k (from 1) is the sender's k-th and carries the
// IV sender_start + k; the receiver starts from receiver_start.
class Channel {
 public:
  // VoiceCrypt takes the key, the sending nonce and then the receiving nonce, hence the swapped
  // places.
  Channel(const Block& sender_start, const Block& receiver_start)
      : sender_(kKey, sender_start, kOtherNonce), receiver_(kKey, kOtherNonce, receiver_start) {}

  // Encrypts up to datagram k on first request and returns the stored bytes after that, so asking
  // twice spends no second IV. k must be at least 1, and the reference holds only until a later
  // call adds to the vector.
  const Bytes& datagram(std::size_t k) {
    while (sent_.size() < k) {
      // Twenty bytes make one full 16-byte block and a partial one, so both paths of the cipher
      // mode are used.
      const Bytes plain = plain_for(sent_.size() + 1, 20);
      Bytes datagram(plain.size() + kHeaderSize);
      sender_.encrypt(plain, datagram);
      sent_.push_back(std::move(datagram));
    }
    return sent_[k - 1];
  }

  DecryptResult deliver(std::size_t k) { return deliver_bytes(datagram(k), k); }

  // Delivers bytes as if they were datagram k; an accepted one must give datagram k's text.
  DecryptResult deliver_bytes(Bytes bytes, std::size_t k) {
    // The bytes are our own copy, so decrypting over them leaves the stored datagram fit for
    // another delivery.
    const auto result = receiver_.decrypt_in_place(bytes);
    if (result.ok()) {
      EXPECT_EQ(result.plain_size, bytes.size() - kHeaderSize);
      EXPECT_EQ(Bytes(bytes.begin() + kHeaderSize, bytes.end()), plain_for(k, 20)) << "datagram " << k;
    }
    return result;
  }

  VoiceCrypt& receiver() { return receiver_; }
  // Encrypting through this directly spends an IV that datagram() does not count, so numbers
  // requested for the first time afterwards no longer match their IVs.
  VoiceCrypt& sender() { return sender_; }

 private:
  VoiceCrypt sender_;
  VoiceCrypt receiver_;
  std::vector<Bytes> sent_;
};

TEST(VoiceCrypt, PeersWithSwappedNoncesRoundTripEverySize) {
  const Block client_nonce = nonce(0x30, 0x40);
  const Block server_nonce = nonce(0xF0, 0x00);
  VoiceCrypt client(kKey, client_nonce, server_nonce);
  VoiceCrypt server(kKey, server_nonce, client_nonce);
  // Sizes lie on and around the block boundaries. Both ends live through the whole loop, so each
  // size also depends on the IVs having stayed in step.
  for (const std::size_t size : {0u, 1u, 15u, 16u, 17u, 32u, 33u, 1000u}) {
    SCOPED_TRACE(size);
    const Bytes plain = plain_for(size, size);

    // Client to server: plain text laid out behind the header, both done in place.
    Bytes datagram(kHeaderSize);
    datagram.insert(datagram.end(), plain.begin(), plain.end());
    client.encrypt_in_place(datagram);
    // A very short ciphertext can equal its plain text by chance, and an empty one does so by
    // nature.
    if (size >= 16) {
      EXPECT_NE(Bytes(datagram.begin() + kHeaderSize, datagram.end()), plain);
    }
    ASSERT_TRUE(server.decrypt_in_place(datagram).ok());
    EXPECT_EQ(Bytes(datagram.begin() + kHeaderSize, datagram.end()), plain);

    // Server to client through overlapping buffers: the plain text already sits where the
    // ciphertext goes, and the decrypted text lands where the header was.
    Bytes buffer(kHeaderSize + size);
    // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
    if (size > 0) std::memcpy(buffer.data() + kHeaderSize, plain.data(), size);
    ASSERT_EQ(server.encrypt(std::span(buffer).subspan(kHeaderSize), buffer), kHeaderSize + size);
    const auto result = client.decrypt(buffer, buffer);
    ASSERT_TRUE(result.ok());
    // The text now starts at the front, so the last kHeaderSize bytes of the buffer are leftovers
    // and are not compared.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(result.plain_size)), plain);
  }
  EXPECT_EQ(server.good(), 8u);
  EXPECT_EQ(client.good(), 8u);
}

struct WindowCase {
  const char* name;
  std::uint8_t byte0;             // receiver's IV byte 0 at the start
  int sender_lead;                // sender's start IV minus the receiver's
  std::vector<std::size_t> before;  // datagrams delivered first, all accepted
  std::size_t probe;
  // Empty when the probe is to be accepted.
  std::optional<DecryptError> outcome;
  int iv_after;  // receiver IV afterwards, minus its start
  // Totals after the probe, with the datagrams delivered before it included.
  std::uint32_t good, late, lost;
};

// Only the low byte of the IV travels, so the receiver works out the distance from it. In the
// borrow case, 8 arrives first from 0xFA: the IV moves by 8 and 7 count as lost. Then 4 is 4
// behind: it is accepted as late, lost drops to 6 and the IV stays at 8.
TEST(VoiceCrypt, ReceiveWindow) {
  const WindowCase cases[] = {
      {"in order, byte 0 carries into byte 1", 0xFF, 0, {}, 1, std::nullopt, 1, 1, 0, 0},
      {"4 ahead across the wrap", 0xFE, 0, {}, 4, std::nullopt, 4, 1, 0, 3},
      {"4 behind borrows from byte 1", 0xFA, 0, {8}, 4, std::nullopt, 8, 2, 1, 6},
      {"127 ahead", 0x10, 0, {}, 127, std::nullopt, 127, 1, 0, 126},
      {"128 ahead reads as 128 behind", 0x10, 0, {}, 128, DecryptError::Late, 0, 0, 0, 0},
      {"29 behind is late", 0x80, 0, {31}, 2, std::nullopt, 31, 2, 1, 29},
      {"30 behind is too late", 0x80, 0, {31}, 1, DecryptError::Late, 31, 1, 0, 30},
      {"128 behind is too late", 0x00, 0, {100, 200}, 72, DecryptError::Late, 200, 2, 0, 198},
      {"replay of the newest", 0x40, 0, {1}, 1, DecryptError::Repeat, 1, 1, 0, 0},
      {"replay of a late one", 0x40, 0, {3, 1}, 1, DecryptError::Repeat, 3, 2, 1, 1},
      {"late with nothing counted lost leaves lost at 0", 0x40, -3, {}, 1, std::nullopt, 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Block start = nonce(c.byte0, 0x5C);
    // With a lead of -3, datagram 1 carries the receiver's start minus 2 and so arrives late
    // although nothing was counted lost.
    Channel channel(offset(start, c.sender_lead), start);
    for (const std::size_t k : c.before) ASSERT_TRUE(channel.deliver(k).ok()) << "setup datagram " << k;

    const State before = state_of(channel.receiver());
    const auto result = channel.deliver(c.probe);
    EXPECT_EQ(result.error, c.outcome);
    const State after = state_of(channel.receiver());
    EXPECT_EQ(after, (State{offset(start, c.iv_after), c.good, c.late, c.lost}));
    if (!result.ok()) {
      EXPECT_EQ(after, before) << "a refusal changed the state";
    }
  }
}

// The start at 0xFF puts the wrap of byte 0 just before these datagrams.
TEST(VoiceCrypt, AnyFlippedBitIsRefusedAndLeavesTheChannelWorking) {
  Channel channel(nonce(0xFF, 0x01), nonce(0xFF, 0x01));
  ASSERT_TRUE(channel.deliver(3).ok());  // 2 is now late, 4 the next in order

  for (const std::size_t k : {2u, 4u}) {
    const Bytes genuine = channel.datagram(k);
    const State before = state_of(channel.receiver());
    // Byte 0 is left out because a change there names another IV and can end in another refusal:
    // datagram 4 carries 0x03, and 0x83 against the receiver's 0x02 would read as 127 behind,
    // which is Late.
    for (std::size_t bit = 8; bit < genuine.size() * 8; ++bit) {  // tag bytes and body
      Bytes forged = genuine;
      forged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      const auto result = channel.deliver_bytes(forged, k);
      ASSERT_EQ(result.error, DecryptError::Mac) << "datagram " << k << ", bit " << bit;
      ASSERT_EQ(state_of(channel.receiver()), before);
    }
    // The genuine datagram must still pass after its forgeries, so a failed tag may not enter its
    // IV in the replay history.
    EXPECT_TRUE(channel.deliver(k).ok()) << "datagram " << k;
  }
  // Datagram 3 left two lost, 2 came late and took one back, and 4 followed in order.
  EXPECT_EQ(state_of(channel.receiver()), (State{offset(nonce(0xFF, 0x01), 4), 3, 1, 1}));
}

TEST(VoiceCrypt, ShortDatagramsAreEofAndAnEmptyBodyIsAuthenticated) {
  Channel channel(nonce(1, 1), nonce(1, 1));
  for (std::size_t size = 0; size < kHeaderSize; ++size) {
    Bytes datagram(channel.datagram(1).begin(), channel.datagram(1).begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(channel.receiver().decrypt_in_place(datagram).error, DecryptError::Eof);
    // Roomy enough that only the datagram's own length can be at fault.
    Bytes out(16);
    EXPECT_EQ(channel.receiver().decrypt(datagram, out).error, DecryptError::Eof);
  }
  EXPECT_EQ(state_of(channel.receiver()).good, 0u);

  Bytes empty(kHeaderSize);
  channel.sender().encrypt_in_place(empty);  // spends IV 2 on an empty plain text
  Bytes forged = empty;
  // Byte 3 belongs to the tag, which must be checked even when there is no text behind it.
  forged[3] ^= 0x01;
  EXPECT_EQ(channel.receiver().decrypt_in_place(forged).error, DecryptError::Mac);
  const auto result = channel.receiver().decrypt_in_place(empty);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.plain_size, 0u);
}

// Each of the three fields is given a wrong length in turn, too short, too long and empty.
TEST(VoiceCrypt, BuildsOnlyFromSixteenByteCryptSetupFields) {
  const Bytes sixteen(16, 0x42), fifteen(15, 0x42), seventeen(17, 0x42);
  EXPECT_FALSE(VoiceCrypt::from_crypt_setup(fifteen, sixteen, sixteen));
  EXPECT_FALSE(VoiceCrypt::from_crypt_setup(sixteen, seventeen, sixteen));
  EXPECT_FALSE(VoiceCrypt::from_crypt_setup(sixteen, sixteen, Bytes{}));

  // The key comes first, then the nonce we send with, then the one we receive with; the peer
  // passes the last two swapped.
  const Bytes client(kOtherNonce.begin(), kOtherNonce.end());
  const Bytes server(16, 0x07);
  auto ours = VoiceCrypt::from_crypt_setup(sixteen, client, server);
  auto theirs = VoiceCrypt::from_crypt_setup(sixteen, server, client);
  ASSERT_TRUE(ours && theirs);
  EXPECT_EQ(ours->encrypt_iv(), kOtherNonce);
  Bytes datagram(kHeaderSize + 5, 0x33);
  ours->encrypt_in_place(datagram);
  EXPECT_TRUE(theirs->decrypt_in_place(datagram).ok());
}

TEST(VoiceCrypt, SetKeyStartsOverAndResyncMovesOnlyTheReceiveIv) {
  Channel channel(nonce(9, 9), nonce(9, 9));
  ASSERT_TRUE(channel.deliver(2).ok());

  // 300 datagrams later the receiver's window no longer reaches the sender's IV ...
  const Bytes far = channel.datagram(300);
  // The receiver stands at 2, so 300 is 298 ahead, which the low byte shows as 298 - 256 = 42.
  // That lies inside the window, but the IV rebuilt from it is wrong and the tag does not match.
  EXPECT_FALSE(channel.deliver(300).ok());
  // ... until the server's nonce resynchronises it.
  channel.receiver().set_decrypt_iv(offset(nonce(9, 9), 299));
  // Only the IV moved; the one good and one lost from datagram 2 stay counted.
  EXPECT_EQ(state_of(channel.receiver()), (State{offset(nonce(9, 9), 299), 1, 0, 1}));
  EXPECT_TRUE(channel.deliver(300).ok());

  const Block new_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  channel.receiver().set_key(new_key, kOtherNonce, nonce(9, 9));
  EXPECT_EQ(state_of(channel.receiver()), (State{nonce(9, 9), 0, 0, 0}));
  EXPECT_EQ(channel.receiver().encrypt_iv(), kOtherNonce);
  // The old key no longer authenticates; the replay history was emptied with it.
  Bytes old = channel.datagram(1);
  // Its IV is exactly the next one expected after the reset, so the window lets it through and the
  // tag alone refuses it.
  EXPECT_EQ(channel.receiver().decrypt_in_place(old).error, DecryptError::Mac);
  VoiceCrypt new_sender(new_key, nonce(9, 9), kOtherNonce);
  Bytes fresh(kHeaderSize + 3, 0x01);
  new_sender.encrypt_in_place(fresh);
  EXPECT_TRUE(channel.receiver().decrypt_in_place(fresh).ok());
}

TEST(VoiceCrypt, CallerBuffersThatCannotHoldTheResultAreRejected) {
  VoiceCrypt crypt(kKey, kOtherNonce, kOtherNonce);
  Bytes small(3), plain(10), out(13);
  EXPECT_THROW(crypt.encrypt_in_place(small), std::invalid_argument);
  // Ten bytes of text need 14 with the header, one more than there is.
  EXPECT_THROW(crypt.encrypt(plain, out), std::invalid_argument);
  // The size is checked before the IV advances, otherwise the peer would count a datagram as lost
  // that was never sent.
  EXPECT_EQ(crypt.encrypt_iv(), kOtherNonce) << "a rejected call spent an IV";
  Bytes datagram(kHeaderSize + 10);
  // These zero bytes are no genuine datagram, so the exception also shows that the buffer is
  // measured before the tag is checked.
  EXPECT_THROW(crypt.decrypt(datagram, std::span(plain).first(9)), std::invalid_argument);
}

// Pins the exact spelling, so renaming a kind cannot silently change what the logs say.
TEST(VoiceCrypt, RefusalKindsHaveTheirLogNames) {
  EXPECT_EQ(to_string(DecryptError::Eof), "Eof");
  EXPECT_EQ(to_string(DecryptError::Repeat), "Repeat");
  EXPECT_EQ(to_string(DecryptError::Late), "Late");
  EXPECT_EQ(to_string(DecryptError::Mac), "Mac");
}

}  // namespace
}  // namespace vorna::mumble_crypt
