// links: vorna_mumble_wire
// Control frames decoded per second (and, for the two messages sent all the time, encoded),
// fed to the decoder in 16 KiB reads as the control reader does.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "mumble_wire/control_builders.h"
#include "mumble_wire/control_frame.h"

namespace {

using namespace vorna::mumble_wire;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFramesPerBatch = 1000;
constexpr std::size_t kReadSize = 16 * 1024;

// Other writes its payload as it is under any type number: a frame as a server sends it.
Bytes frame(std::uint16_t type, Bytes payload) {
  Bytes out;
  append_control_frame(Other{type, std::move(payload)}, out);
  return out;
}

Bytes serialized(const google::protobuf::MessageLite& message) {
  const std::string body = message.SerializeAsString();
  return Bytes(body.begin(), body.end());
}

// A server's ping reply: all eleven fields.
Bytes ping_frame() {
  PingFigures figures{1200, 3, 1, 1210, 1234, 18.5f};
  Bytes out;
  append_control_frame(make_ping(1700000000000000, figures), out);
  return out;
}

// A speaker's 10 ms Opus frame (about 40 bytes at 32 kbit/s) with a position.
Bytes tunnel_frame() {
  const Bytes header = {0x80, 0x2A, 0x81, 0x2C, 40};  // Opus, session 42, sequence 300, 40 bytes
  const Bytes opus(40, 0x5A);
  const Bytes position = vorna::mumble_wire::position_bytes(1024.5f, -3310.25f, 87.0f);
  Bytes voice;
  for (const Bytes* part : {&header, &opus, &position}) {
    std::copy(part->begin(), part->end(), std::back_inserter(voice));
  }
  return frame(1, std::move(voice));
}

Bytes user_state_frame() {
  MumbleProto::UserState user;
  user.set_session(42);
  user.set_actor(42);
  user.set_name("Aldric of Wyndhaven");
  user.set_user_id(17);
  user.set_channel_id(3);
  user.set_self_mute(false);
  user.set_self_deaf(false);
  user.set_hash("a94a8fe5ccb19ba61c4c0873d391e987982fbbd3");
  return frame(9, serialized(user));
}

Bytes batch(const std::vector<Bytes>& pattern) {
  Bytes out;
  for (std::size_t i = 0; i < kFramesPerBatch; ++i) {
    const Bytes& f = pattern[i % pattern.size()];
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

void decode_batch(benchmark::State& state, const Bytes& stream) {
  for (auto _ : state) {
    ControlFrameDecoder decoder;
    std::size_t decoded = 0;
    for (std::size_t offset = 0; offset < stream.size(); offset += kReadSize) {
      decoder.feed(std::span(stream).subspan(offset, std::min(kReadSize, stream.size() - offset)));
      while (auto message = decoder.next()) {
        benchmark::DoNotOptimize(message);
        ++decoded;
      }
    }
    if (decoded != kFramesPerBatch) state.SkipWithError("lost frames");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFramesPerBatch));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_DecodePing(benchmark::State& state) { decode_batch(state, batch({ping_frame()})); }
void BM_DecodeUdpTunnel(benchmark::State& state) { decode_batch(state, batch({tunnel_frame()})); }
void BM_DecodeUserState(benchmark::State& state) { decode_batch(state, batch({user_state_frame()})); }

// A talking channel: mostly voice, with a ping reply and a user update now and then.
void BM_DecodeMix(benchmark::State& state) {
  std::vector<Bytes> pattern(18, tunnel_frame());
  pattern.push_back(ping_frame());
  pattern.push_back(user_state_frame());
  decode_batch(state, batch(pattern));
}

void encode_message(benchmark::State& state, const ControlMessage& message) {
  Bytes out;
  for (auto _ : state) {
    out.clear();
    append_control_frame(message, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_EncodePing(benchmark::State& state) {
  encode_message(state, make_ping(1700000000000000, PingFigures{1200, 3, 1, 1210, 1234, 18.5f}));
}

void BM_EncodeUdpTunnel(benchmark::State& state) {
  vorna::mumble_wire::AudioPacket audio;
  audio.sequence = 300;
  audio.payload = vorna::mumble_wire::Opus{Bytes(40, 0x5A), false};
  audio.position = vorna::mumble_wire::position_bytes(1024.5f, -3310.25f, 87.0f);
  encode_message(state, make_udp_tunnel(audio));
}

BENCHMARK(BM_DecodePing);
BENCHMARK(BM_DecodeUdpTunnel);
BENCHMARK(BM_DecodeUserState);
BENCHMARK(BM_DecodeMix);
BENCHMARK(BM_EncodePing);
BENCHMARK(BM_EncodeUdpTunnel);

}  // namespace

BENCHMARK_MAIN();
