// Read-only views for the game and the launcher: liveness of the game's feeds, voice and
// audio diagnostics, and the Mumble user name we were started with.
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "audio/receive/mixer.h"
#include "base/wall_clock.h"
#include "http_api/handlers.h"
#include "http_api/responses.h"
#include "udp_voice/udp_stats.h"

namespace vorna::http_api {
namespace {

// An empty `since` gives an empty age, so "never happened" stays distinct from "just now", which
// is 0. Otherwise the age is cut to whole milliseconds: 1999.9 ms gives 1999. The stamp must come
// from state::Clock, as the subtraction reads that clock.
std::optional<std::uint64_t> age_ms(const std::optional<state::Clock::time_point>& since) {
  if (!since) return std::nullopt;
  const auto elapsed = state::Clock::now() - *since;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// 0 means "never"; a stamp from the future (clock went back) reads as age 0.
std::optional<std::uint64_t> wall_age_ms(std::uint64_t now, std::uint64_t stamp) {
  if (stamp == 0) return std::nullopt;
  // Both values are unsigned, so they are compared before they are subtracted: with now = 1000 and
  // stamp = 1005 the bare difference would wrap to a number near 2^64, where this gives 0.
  return now > stamp ? now - stamp : 0;
}

}  // namespace

// "bridge" is the constant "ok": that an answer arrives at all is the sign of life, and a feed
// that has gone quiet shows only in its age. The ages and the uptime each read the clock for
// themselves, so they can lie a moment apart. The uptime is cut to whole seconds, 59.9 s giving
// 59.
Response get_health(const state::PlayerPosition& position, const state::TalkingBoard& talking,
                    state::Clock::time_point started_at) {
  const auto pos_age = age_ms(position.posted_at());
  const auto talking_age = age_ms(talking.last_written_at.get());
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(state::Clock::now() - started_at);
  json::Writer writer;
  writer.begin_object()
      .member("bridge", "ok")
      .member("last_pos_age_ms", pos_age)
      .member("last_talking_age_ms", talking_age)
      .member("uptime_secs", static_cast<std::uint64_t>(uptime.count()))
      .end_object();
  return json_response(std::move(writer).text());
}

Response get_audio_diag(const state::DiagCounters& diag, const SettingsRecord& settings_record, EngineRef engine,
                        const audio::MixerSlot& mixer_slot) {
  // Read once, so that both packet ages below count from the same moment. The stamps are loaded
  // after it, so a packet stamped in between can be newer than `now`; wall_age_ms turns that into
  // 0.
  const std::uint64_t now = base::unix_time_ms();
  // Each counter is loaded on its own, not as one snapshot: while voice flows, a count and its
  // last stamp may differ by a packet.
  const std::uint64_t sent = diag.voice_packets_sent.load();
  const std::uint64_t received = diag.voice_packets_recv.load();
  const std::uint64_t last_sent = diag.last_sent_ms.load();
  const std::uint64_t last_recv = diag.last_recv_ms.load();
  const audio::AudioStatus audio = audio_status(engine);

  // These defaults are what the answer shows while there are no UDP statistics: zero counts, and
  // "tcp-tunnel" as the transport, since `usable` stays false.
  struct UdpFigures {
    bool usable = false;
    std::uint32_t sent = 0, received = 0, good = 0, late = 0, lost = 0;
    float ping_ms = 0.0f;
  } udp;
  if (const auto stats = diag.udp_stats.get()) {
    udp.usable = udp_voice::udp_usable(*stats);
    udp.sent = stats->packets_sent.load();
    udp.received = stats->packets_recv.load();
    udp.good = stats->good.load();
    udp.late = stats->late.load();
    udp.lost = stats->lost.load();
    udp.ping_ms = static_cast<float>(stats->rtt_ms.load());
  }
  const auto mixer = mixer_slot->get();

  const bool mumble_connected = diag.mumble_connected.get();
  std::uint32_t underruns = 0, priming = 0;
  // Without a mixer both figures stay 0, so a 0 in the answer doesn't by itself prove that a mixer
  // is running.
  if (mixer) {
    underruns = mixer->total_underruns();
    priming = mixer->priming_count();
  }
  const state::AudioSettings settings = settings_record.get();

  json::Writer writer;
  writer.begin_object()
      .member("capture_ok", audio.capture_ok)
      .member("playback_ok", audio.playback_ok)
      .member("playback_error", audio.playback_error)
      .member("mumble_connected", mumble_connected)
      .member("voice_packets_sent", sent)
      .member("voice_packets_recv", received)
      .member("last_sent_age_ms", wall_age_ms(now, last_sent))
      .member("last_recv_age_ms", wall_age_ms(now, last_recv))
      .member("current_input_device", audio.input_device)
      .member("current_output_device", audio.output_device)
      .member("voice_transport", udp.usable ? "udp" : "tcp-tunnel")
      .member("udp_packets_sent", udp.sent)
      .member("udp_packets_recv", udp.received)
      .member("udp_good", udp.good)
      .member("udp_late", udp.late)
      .member("udp_lost", udp.lost)
      .member("udp_ping_ms", udp.ping_ms)
      .member("audio_underruns", underruns)
      .member("audio_priming", priming)
      .key("settings");
  // Must directly follow key("settings") above, as it supplies that key's value; a member written
  // in between would break the JSON.
  write_settings(writer, settings);
  // Who hears our voice: "everyone" in the channel, only players near us ("by_place", on a
  // server with a voice grid), or everyone because the server "refused" voice by place.
  const state::VoiceRouting routing = diag.voice_routing.load();
  // Taken from the one load of `routing` that also picks the text below, so the two can't
  // disagree: the grid and listener figures have values only beside "by_place", even if the
  // routing changes meanwhile.
  const bool by_place = routing == state::VoiceRouting::by_place;
  // "everyone" is the fallback: a routing value added later would also read so until it gets a
  // case here.
  writer.member("voice_routing", routing == state::VoiceRouting::by_place  ? "by_place"
                                 : routing == state::VoiceRouting::refused ? "refused"
                                                                           : "everyone")
      .member("place_grid_units", by_place ? std::optional<float>(diag.place_grid_units.load()) : std::nullopt)
      .member("place_listeners", by_place ? std::optional<std::uint32_t>(diag.place_listeners.load()) : std::nullopt);
  writer.end_object();
  return json_response(std::move(writer).text());
}

// The name is passed in rather than asked of the Mumble session, so the answer doesn't depend on
// being connected.
Response get_identity(const std::string& mumble_username) {
  json::Writer writer;
  writer.begin_object().member("mumble_username", mumble_username).end_object();
  return json_response(std::move(writer).text());
}

}  // namespace vorna::http_api
