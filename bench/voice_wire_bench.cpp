// links: vorna_mumble_crypt vorna_mumble_wire OpenSSL::Crypto
// Voice wire costs: OCB2-AES128 encrypt+decrypt of one datagram against OpenSSL's own
// AES-128-GCM on the same plain-text sizes (contexts set up once, a fresh IV per datagram,
// as a transport would use it), and voice packet encode/decode. After the runs it prints
// the OCB2/GCM datagram-rate ratio per size.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "mumble_crypt/voice_crypt.h"
#include "mumble_wire/voice_packet.h"

namespace {

using vorna::mumble_crypt::Block;
using vorna::mumble_crypt::kHeaderSize;
using vorna::mumble_crypt::VoiceCrypt;

// Fixed key and nonce give each run the same starting state.
constexpr Block kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr Block kNonce = {0x42, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0};

// Expects one datagram per iteration; kIsRate has the library divide the count by the run's time.
void count_datagrams(benchmark::State& state) {
  state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}

// One iteration is an encryption followed by the decryption of the same datagram, so the two
// states advance in step.
void ocb2_round_trip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // Both ends get one nonce for both directions, so what the sender starts from is what the
  // receiver expects.
  VoiceCrypt sender(kKey, kNonce, kNonce);
  VoiceCrypt receiver(kKey, kNonce, kNonce);
  // The argument counts plain text, so room for the header is added to it.
  std::vector<std::uint8_t> datagram(kHeaderSize + size, 0x5A);
  for (auto _ : state) {
    sender.encrypt_in_place(datagram);
    // A run marked with an error here is left out of the ratio by RatioReporter.
    if (!receiver.decrypt_in_place(datagram).ok()) state.SkipWithError("refused a genuine datagram");
    benchmark::DoNotOptimize(datagram.data());
  }
  count_datagrams(state);
}

// Frees the OpenSSL context on leaving scope. It holds a raw owning pointer, so pass it by
// reference.
struct CipherContext {
  CipherContext() : context(EVP_CIPHER_CTX_new()) {
    if (!context) throw std::runtime_error("EVP_CIPHER_CTX_new");
  }
  ~CipherContext() { EVP_CIPHER_CTX_free(context); }
  EVP_CIPHER_CTX* context;
};

// Sets the cipher and key once per context, outside the timed loop; inside it, null cipher and key
// arguments keep them and change just the IV.
void gcm_round_trip(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  CipherContext encryptor, decryptor;
  EVP_EncryptInit_ex(encryptor.context, EVP_aes_128_gcm(), nullptr, kKey.data(), nullptr);
  EVP_DecryptInit_ex(decryptor.context, EVP_aes_128_gcm(), nullptr, kKey.data(), nullptr);
  std::vector<std::uint8_t> buffer(size, 0x5A);
  std::uint8_t iv[12] = {};
  std::uint8_t tag[16];
  std::uint64_t counter = 0;
  int length = 0;
  for (auto _ : state) {
    ++counter;
    // The counter fills the first 8 of the 12 IV bytes in host byte order and the last 4 stay
    // zero. It is incremented before use, so the first IV carries 1.
    std::memcpy(iv, &counter, sizeof counter);
    const int n = static_cast<int>(size);
    // The tag can be fetched only after EncryptFinal. GCM adds no padding, so the cipher text is
    // as long as the plain text and fits the same buffer.
    bool ok = EVP_EncryptInit_ex(encryptor.context, nullptr, nullptr, nullptr, iv) == 1 &&
              EVP_EncryptUpdate(encryptor.context, buffer.data(), &length, buffer.data(), n) == 1 &&
              EVP_EncryptFinal_ex(encryptor.context, buffer.data() + length, &length) == 1 &&
              EVP_CIPHER_CTX_ctrl(encryptor.context, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    // The expected tag must be set before DecryptFinal, which is where it is checked. Decrypting
    // in place also restores the plain text for the next iteration.
    ok = ok && EVP_DecryptInit_ex(decryptor.context, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_DecryptUpdate(decryptor.context, buffer.data(), &length, buffer.data(), n) == 1 &&
         EVP_CIPHER_CTX_ctrl(decryptor.context, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptFinal_ex(decryptor.context, buffer.data() + length, &length) == 1;
    if (!ok) state.SkipWithError("gcm failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  count_datagrams(state);
}

// The argument becomes part of the run's name, as in ocb2_round_trip/60. RatioReporter pairs the
// families by it, so both lists must hold the same sizes.
BENCHMARK(ocb2_round_trip)->Arg(60)->Arg(120)->Arg(250);
BENCHMARK(gcm_round_trip)->Arg(60)->Arg(120)->Arg(250);

// A typical outgoing packet: 10 ms of Opus at 32 kbit/s is about 40 bytes, plus a position.
vorna::mumble_wire::LegacyVoicePacket typical_packet() {
  vorna::mumble_wire::AudioPacket audio;
  audio.sequence = 123456;
  audio.payload = vorna::mumble_wire::Opus{std::vector<std::uint8_t>(40, 0xA5), false};
  audio.position = vorna::mumble_wire::position_bytes(1024.5f, -388.0f, 96.25f);
  return audio;
}

void voice_packet_encode(benchmark::State& state) {
  const auto packet = typical_packet();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    // clear() keeps the capacity, so later iterations can reuse the memory instead of timing its
    // allocation.
    out.clear();
    vorna::mumble_wire::encode_voice_packet(packet, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

void voice_packet_decode(benchmark::State& state) {
  const auto client_form = vorna::mumble_wire::encode_voice_packet(typical_packet());
  // Builds the form a server sends from the client's: the first byte, then the session, then the
  // rest. It is done once, outside the timed loop.
  std::vector<std::uint8_t> server_form{client_form.front()};
  vorna::mumble_wire::write_varint(17, server_form);  // the speaker's session
  server_form.insert(server_form.end(), client_form.begin() + 1, client_form.end());
  for (auto _ : state) {
    auto packet = vorna::mumble_wire::decode_voice_packet(server_form);
    benchmark::DoNotOptimize(packet);
  }
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

// Without an argument these names have no slash, so the reporter prints them but keeps no rate for
// them.
BENCHMARK(voice_packet_encode);
BENCHMARK(voice_packet_decode);

// Console output as usual, then OCB2's datagram rate as a fraction of GCM's for each size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Called as results come in, so it only collects rates; the comparison waits for Finalize, when
  // both families have run.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Leaves out failed runs, aggregates such as the mean over repetitions, and a zero time that
      // would be divided by below.
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.cpu_accumulated_time <= 0) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      // For ocb2_round_trip/60 the slash is at index 15, giving size 60 and family
      // ocb2_round_trip. The time is the run's total in seconds: 2,000,000 iterations in 0.5 s
      // make 4,000,000 per second. With repetitions, the last one stays.
      rates_[std::stol(name.substr(slash + 1))][name.substr(0, slash)] =
          static_cast<double>(run.iterations) / run.cpu_accumulated_time;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [size, by_family] : rates_) {
      const auto ocb2 = by_family.find("ocb2_round_trip");
      const auto gcm = by_family.find("gcm_round_trip");
      // A filter may have run just one of the families, and then there is no ratio to print.
      if (ocb2 == by_family.end() || gcm == by_family.end()) continue;
      std::printf("%ld-byte plain texts: OCB2 %.0f datagrams/s, GCM %.0f datagrams/s, OCB2/GCM = %.2f\n", size, ocb2->second,
                  gcm->second, ocb2->second / gcm->second);
    }
  }

 private:
  std::map<long, std::map<std::string, double>> rates_;  // size -> benchmark family -> rate
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize takes the library's own flags out of argv, so it must come before the check for
  // unrecognized ones.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
