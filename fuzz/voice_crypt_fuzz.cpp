// links: vorna_mumble_crypt
// Drives a receiving VoiceCrypt with a script of arbitrary datagrams, genuine datagrams from a
// sender delivered in any order and any number of times, and genuine ones with a flipped bit.
// Checks: nothing crashes; a refusal changes no state; only datagrams of fewer than 4 bytes
// are Eof; a genuine datagram decrypts to its own plain text; none is accepted twice.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "mumble_crypt/voice_crypt.h"

using namespace vorna::mumble_crypt;

namespace {

constexpr Block kKey = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2};
// Byte 0 near the wrap so short scripts already cross into byte 1.
constexpr Block kSenderNonce = {0xF0, 0xFF, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Sent {
  std::vector<std::uint8_t> datagram;
  std::vector<std::uint8_t> plain;
  bool accepted = false;
};

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ == size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, size_ - at_);
    std::span<const std::uint8_t> out(data_ + at_, n);
    at_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

struct State {
  Block decrypt_iv;
  std::uint32_t good, late, lost;
  bool operator==(const State&) const = default;
};

State state_of(const VoiceCrypt& crypt) { return {crypt.decrypt_iv(), crypt.good(), crypt.late(), crypt.lost()}; }

void check(bool condition) {
  if (!condition) std::abort();
}

// Decrypts one datagram, alternating the two entry points, and checks the state rules.
std::optional<std::vector<std::uint8_t>> receive(VoiceCrypt& receiver, std::vector<std::uint8_t> datagram,
                                                 bool in_place) {
  const State before = state_of(receiver);
  std::vector<std::uint8_t> plain(datagram.size() >= kHeaderSize ? datagram.size() - kHeaderSize : 0);
  const DecryptResult result = in_place ? receiver.decrypt_in_place(datagram) : receiver.decrypt(datagram, plain);
  const State after = state_of(receiver);
  check((result.error == DecryptError::Eof) == (datagram.size() < kHeaderSize));
  if (!result.ok()) {
    check(after == before);
    return std::nullopt;
  }
  check(result.plain_size == plain.size());
  check(after.good == before.good + 1);
  check(after.late == before.late || after.late == before.late + 1);
  if (in_place) plain.assign(datagram.begin() + kHeaderSize, datagram.end());
  return plain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  VoiceCrypt sender(kKey, kSenderNonce, kSenderNonce);
  VoiceCrypt receiver(kKey, kSenderNonce, kSenderNonce);
  std::array<Sent, 16> ring;
  std::size_t next_slot = 0;

  Script script(data, size);
  while (!script.done()) {
    const std::uint8_t op = script.byte();
    switch (op % 4) {
      case 0: {  // arbitrary bytes as a datagram
        const auto bytes = script.take(script.byte() % 64);
        receive(receiver, {bytes.begin(), bytes.end()}, op & 0x10);
        break;
      }
      case 1: {  // the sender sends; the datagram waits in the ring
        Sent& slot = ring[next_slot++ % ring.size()];
        const std::size_t length = script.byte() % 80;
        slot.plain.resize(length);
        for (std::size_t i = 0; i < length; ++i) slot.plain[i] = static_cast<std::uint8_t>(op + 3 * i);
        slot.datagram.resize(length + kHeaderSize);
        if (length > 0) std::memcpy(slot.datagram.data() + kHeaderSize, slot.plain.data(), length);
        sender.encrypt_in_place(slot.datagram);
        slot.accepted = false;
        break;
      }
      case 2: {  // deliver a genuine datagram, possibly again
        Sent& slot = ring[script.byte() % ring.size()];
        if (slot.datagram.empty()) break;
        const auto plain = receive(receiver, slot.datagram, op & 0x10);
        if (plain) {
          check(!slot.accepted);
          check(*plain == slot.plain);
          slot.accepted = true;
        }
        break;
      }
      default: {  // deliver a genuine datagram with one tag or body bit flipped
        Sent& slot = ring[script.byte() % ring.size()];
        if (slot.datagram.empty()) break;
        auto forged = slot.datagram;
        const std::size_t bit = 8 + script.byte() % ((forged.size() - 1) * 8);
        forged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        receive(receiver, forged, op & 0x10);  // a 24-bit tag may still pass by chance
        break;
      }
    }
  }
  return 0;
}
