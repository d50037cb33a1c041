// links: vorna_http_api
// What building the answer to GET /audio/speakers costs with the roster full: 4096 connected
// players with names of 1024 bytes, each with an announced range and cell (an answer of about
// 5 MB), and what of it is the copy of the roster alone. The answers thread pays it (at most one
// build at a time, shared by the pollers); the network thread only sends the text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "http_api/handlers.h"
#include "state/roster.h"

namespace {

using namespace vorna;

// Names that differ only in their last digits, the slowest to sort.
std::string crowd_name(std::uint32_t i) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "-%05u", i);
  std::string name(state::max_name_bytes - 6, 'x');
  return name + digits;
}

void fill(state::Roster& roster) {
  for (std::uint32_t session = 1; session <= state::max_users; ++session) {
    // Sessions in the opposite order to names, so that sorting has work to do.
    roster.set_name(session, crowd_name(state::max_users - session));
    roster.announce_range(session, 1000.0f + static_cast<float>(session));
    roster.announce_cell(session, state::CellId("Tamriel"));
  }
}

void BM_SpeakersAnswer(benchmark::State& bench) {
  state::Roster roster;
  fill(roster);
  const audio::MixerSlot mixer_slot = base::make_shared_guarded<std::shared_ptr<audio::Mixer>>();
  const state::PlayerPosition position;
  const http_api::SettingsRecord settings;
  std::size_t bytes = 0;
  for (auto _ : bench) {
    const http_api::Response response = http_api::get_audio_speakers(mixer_slot, roster, position, settings, "me");
    bytes = response.body.size();
    benchmark::DoNotOptimize(bytes);
  }
  bench.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SpeakersAnswer)->Unit(benchmark::kMillisecond);

void BM_RosterCopy(benchmark::State& bench) {
  state::Roster roster;
  fill(roster);
  for (auto _ : bench) benchmark::DoNotOptimize(roster.players());
}
BENCHMARK(BM_RosterCopy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
