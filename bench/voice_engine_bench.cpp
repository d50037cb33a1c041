// links: vorna_audio soxr
// Audio engine costs: the windowed-sinc converter against libsoxr on the same blocks (both
// directions the engine uses), the mixer (jitter buffer, decode and placement) per speaker
// per 10 ms render, hand-over + decode + mix of 16 talking speakers per 10 ms, and the playback callback's worst case over 10,000 calls.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "audio/dsp/opus_codec.h"
#include "audio/receive/playback.h"
#include "audio/dsp/sinc_resampler.h"
#include "audio/receive/voice_intake.h"
#include "state/bridge_state.h"

namespace {

using namespace vorna;

std::vector<float> tone(std::size_t samples, double rate) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * i / rate));
  return out;
}

// arg 0: 0 = capture (44100 -> 48000, mono, 1024-frame blocks), 1 = playback (48000 -> 44100, stereo, 480).
struct Direction {
  double from, to;
  std::size_t channels, block;
};
Direction direction(int which) { return which == 0 ? Direction{44100, 48000, 1, 1024} : Direction{48000, 44100, 2, 480}; }

void BM_SincResampler(benchmark::State& state) {
  const Direction d = direction(static_cast<int>(state.range(0)));
  audio::SincResampler converter(d.to / d.from, d.channels, d.block);
  const std::vector<float> input = tone(d.block, d.from);
  std::vector<std::vector<float>> outputs(d.channels, std::vector<float>(converter.max_output_frames()));
  std::vector<std::span<const float>> in(d.channels, std::span<const float>(input));
  std::vector<std::span<float>> out;
  for (auto& o : outputs) out.emplace_back(o);
  for (auto _ : state) benchmark::DoNotOptimize(converter.process(in, out));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(d.block * d.channels));
  state.SetLabel(d.channels == 1 ? "44.1k->48k mono" : "48k->44.1k stereo");
}
BENCHMARK(BM_SincResampler)->Arg(0)->Arg(1);

// arg 1: soxr quality recipe (SOXR_MQ = 16-bit, SOXR_HQ = 20-bit precision).
void BM_Soxr(benchmark::State& state) {
  const Direction d = direction(static_cast<int>(state.range(0)));
  const unsigned long recipe = static_cast<unsigned long>(state.range(1));
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t soxr = soxr_create(d.from, d.to, static_cast<unsigned>(d.channels), &error, &io, &quality, &runtime);
  if (error) {
    state.SkipWithError(error);
    return;
  }
  const std::vector<float> mono = tone(d.block, d.from);
  std::vector<float> input(d.block * d.channels);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = mono[i / d.channels];
  std::vector<float> output(4 * d.block * d.channels);
  for (auto _ : state) {
    std::size_t done = 0;
    soxr_process(soxr, input.data(), d.block, nullptr, output.data(), output.size() / d.channels, &done);
    benchmark::DoNotOptimize(done);
  }
  soxr_delete(soxr);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(d.block * d.channels));
  state.SetLabel(std::string(d.channels == 1 ? "44.1k->48k mono" : "48k->44.1k stereo") +
                 (recipe == SOXR_HQ ? ", HQ" : ", MQ"));
}
BENCHMARK(BM_Soxr)->Args({0, SOXR_MQ})->Args({0, SOXR_HQ})->Args({1, SOXR_MQ})->Args({1, SOXR_HQ});

// The mix's clock: every benchmark advances it by 10 ms per render, as a device would.
std::int64_t bench_now_us = 0;
std::int64_t bench_clock() { return bench_now_us; }

// One second of a 1 kHz tone as 10 ms Opus packets, repeated by sequence number.
std::vector<std::vector<std::uint8_t>> tone_packets() {
  audio::OpusEncoderHandle encoder;
  std::vector<std::vector<std::uint8_t>> packets;
  const std::vector<float> voice_tone = tone(48000, 48000);
  std::array<std::int16_t, 480> pcm{};
  std::array<std::uint8_t, 4000> bytes{};
  for (std::size_t at = 0; at < voice_tone.size(); at += 480) {
    for (std::size_t i = 0; i < 480; ++i) pcm[i] = static_cast<std::int16_t>(voice_tone[at + i] * 20000);
    const std::size_t size = encoder.encode(pcm, bytes);
    packets.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
  }
  return packets;
}

std::shared_ptr<state::PlayerPosition> listener_in_whiterun() {
  auto listener = std::make_shared<state::PlayerPosition>();
  listener->post({.pos = {0, 0, 0, 0.3f}, .cell = "Whiterun"});
  return listener;
}

struct World {
  std::shared_ptr<state::PlayerPosition> listener = listener_in_whiterun();
  std::shared_ptr<audio::Mixer> mixer = std::make_shared<audio::Mixer>(listener, bench_clock);
  std::vector<std::vector<std::uint8_t>> packets = tone_packets();
  audio::VoiceIntake intake;
  const std::uint64_t whiterun = state::cell_key("Whiterun");  // as the roster keeps it: once
  std::uint64_t sequence = 0;

  audio::SpeakerPosition where(std::uint32_t speaker) const {
    const float angle = static_cast<float>(speaker) * 0.7f;
    return {300.0f * std::cos(angle) + 50.0f * static_cast<float>(speaker % 7), 300.0f * std::sin(angle), 10.0f};
  }
  // Every speaker's next packet arrives now, as the network side hands it over; with
  // elsewhere, the speakers stand in another cell (nobody hears them).
  void packets_arrive(std::uint32_t speakers, bool elsewhere = false) {
    mumble_wire::AudioPacket packet;
    packet.sequence = sequence;
    packet.payload = mumble_wire::Opus{packets[sequence % packets.size()], false};
    for (std::uint32_t s = 0; s < speakers; ++s) {
      packet.session = s;
      intake.intake(mixer.get(), packet, where(s), 2100.0f, elsewhere ? whiterun + 1 : whiterun, {}, bench_now_us);
    }
    ++sequence;
  }
};

// Render cost of one 10 ms block with N speakers that all play: each speaker's jitter buffer
// decodes one Opus frame and the mix places it (the network side's hand-over untimed).
void BM_MixerRender10ms(benchmark::State& state) {
  World world;
  const auto speakers = static_cast<std::uint32_t>(state.range(0));
  audio::RenderScratch scratch;
  std::vector<float> left(480), right(480);
  for (auto _ : state) {
    state.PauseTiming();
    world.packets_arrive(speakers);
    state.ResumeTiming();
    world.mixer->render(left, right, scratch);
    bench_now_us += 10000;
  }
  state.counters["per_speaker_s"] = benchmark::Counter(static_cast<double>(speakers),
                                                        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["core_percent"] = benchmark::Counter(1e-4, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixerRender10ms)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

// What 10 ms of 16 talking speakers costs in all: the network side's hand-over of one packet
// each, their decoding and the mix. Argument 1: all of them in another cell, where nobody
// hears them (they keep time but are not decoded).
void BM_DecodeAndMix16Speakers(benchmark::State& state) {
  World world;
  audio::RenderScratch scratch;
  std::vector<float> left(480), right(480);
  for (auto _ : state) {
    world.packets_arrive(16, state.range(0) == 1);
    world.mixer->render(left, right, scratch);
    bench_now_us += 10000;
  }
  state.counters["core_percent"] = benchmark::Counter(1e-4, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeAndMix16Speakers)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 10,000 calls of the playback callback for a 44.1 kHz stereo 16-bit device (the converting
// path) asking 441 frames each, with 16 speakers talking; reports mean and worst case.
void BM_PlaybackCallbackWorstCase(benchmark::State& state) {
  World world;
  auto settings = base::make_shared_guarded(state::AudioSettings{});
  settings->with([](auto& s) {
    s.output_gate_open = true;
    s.gain_output = 1.5f;
  });
  audio::PlaybackCallback callback(std::make_unique<audio::DownResampler>(44100, world.mixer), settings, 2);
  std::vector<std::int16_t> buffer(2 * 441);
  double worst_us = 0, total_us = 0;
  for (auto _ : state) {
    worst_us = total_us = 0;
    for (int call = 0; call < 10000; ++call) {
      world.packets_arrive(16);
      const auto start = std::chrono::steady_clock::now();
      callback(audio::backend::OutputBuffer(std::span<std::int16_t>(buffer)));
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      bench_now_us += 10000;
      worst_us = std::max(worst_us, us);
      total_us += us;
    }
  }
  state.counters["mean_us"] = total_us / 10000;
  state.counters["worst_us"] = worst_us;
}
BENCHMARK(BM_PlaybackCallbackWorstCase)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
