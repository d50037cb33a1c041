// When the transport asks the server for a nonce resync: undecryptable datagrams, replies that
// stopped, and never more than one request per 5 s.

#include <chrono>

#include <gtest/gtest.h>

#include "udp_voice/resync_asker.h"

namespace vorna::udp_voice {
namespace {

using namespace std::chrono_literals;
using Time = ResyncAsker::Time;

const Time t0 = Time{} + 100h;

// For failure messages: milliseconds since t0.
long long ms(Time t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count(); }

TEST(ResyncAsker, ThreeFailuresWithinFiveSecondsAskOnceAndThenNotForFiveSeconds) {
  ResyncAsker asker(t0);
  EXPECT_FALSE(asker.on_failure(t0 + 10ms));
  EXPECT_FALSE(asker.on_failure(t0 + 20ms));
  EXPECT_EQ(asker.on_failure(t0 + 30ms), ResyncReason::Undecryptable);
  EXPECT_EQ(asker.requests_since_good(), 1u);
  // The burst goes on: nothing more until 5 s after the request.
  for (Time t = t0 + 40ms; t < t0 + 5'030ms; t += 100ms) EXPECT_FALSE(asker.on_failure(t)) << ms(t);
  EXPECT_EQ(asker.on_failure(t0 + 5'030ms), ResyncReason::Undecryptable);
  EXPECT_EQ(asker.requests_since_good(), 2u);
  asker.on_good(t0 + 5'100ms);
  EXPECT_EQ(asker.requests_since_good(), 0u);
}

TEST(ResyncAsker, AGoodDatagramOrAWideGapStartsTheCountAgain) {
  ResyncAsker asker(t0);
  EXPECT_FALSE(asker.on_failure(t0 + 10ms));
  EXPECT_FALSE(asker.on_failure(t0 + 20ms));
  asker.on_good(t0 + 30ms);
  EXPECT_FALSE(asker.on_failure(t0 + 40ms));
  EXPECT_FALSE(asker.on_failure(t0 + 50ms));
  asker.on_good(t0 + 60ms);
  // Spread over more than 5 s: the first one falls out of the window.
  EXPECT_FALSE(asker.on_failure(t0 + 1'000ms));
  EXPECT_FALSE(asker.on_failure(t0 + 3'000ms));
  asker.on_good(t0 + 4'000ms);
  EXPECT_FALSE(asker.on_failure(t0 + 4'100ms));
  EXPECT_FALSE(asker.on_failure(t0 + 8'000ms));
  // Two failures only, but nothing good for 5 s.
  EXPECT_EQ(asker.on_failure(t0 + 9'000ms), ResyncReason::Undecryptable);
}

TEST(ResyncAsker, OneFailureAsksOnceNothingGoodCameForFiveSeconds) {
  ResyncAsker asker(t0);
  EXPECT_FALSE(asker.on_failure(t0 + 4'999ms));
  asker.on_good(t0 + 5'000ms);
  EXPECT_EQ(asker.on_failure(t0 + 10'000ms), ResyncReason::Undecryptable);
  EXPECT_FALSE(asker.on_failure(t0 + 14'000ms));
  EXPECT_EQ(asker.on_failure(t0 + 15'000ms), ResyncReason::Undecryptable);
}

TEST(ResyncAsker, RepliesThatStopAskOncePerOutage) {
  ResyncAsker asker(t0);
  // Never confirmed: the server may not answer pings at all (a TCP-only road).
  EXPECT_FALSE(asker.on_tick(false, Time{}, t0 + 60'000ms));
  // Confirmed, last reply at t0: 8 s of silence asks, once.
  EXPECT_FALSE(asker.on_tick(true, t0, t0 + 7'999ms));
  EXPECT_EQ(asker.on_tick(true, t0, t0 + 8'000ms), ResyncReason::RepliesStopped);
  for (Time t = t0 + 9'000ms; t < t0 + 60'000ms; t += 1'000ms) EXPECT_FALSE(asker.on_tick(true, t0, t)) << ms(t);
  // A reply ends the outage; the next one asks again, 5 s after the last request at least.
  asker.on_pong();
  EXPECT_EQ(asker.on_tick(true, t0 + 61'000ms, t0 + 69'000ms), ResyncReason::RepliesStopped);
  asker.on_pong();
  EXPECT_FALSE(asker.on_failure(t0 + 70'000ms));  // within 5 s of that request
  EXPECT_EQ(asker.on_failure(t0 + 74'000ms), ResyncReason::Undecryptable);  // nothing good for 74 s
  EXPECT_FALSE(asker.on_tick(true, t0 + 62'000ms, t0 + 75'000ms));  // within 5 s of that request
  EXPECT_EQ(asker.on_tick(true, t0 + 62'000ms, t0 + 79'000ms), ResyncReason::RepliesStopped);
}

// A stamp newer than the caller's now (written by another thread after now was read).
TEST(ResyncAsker, AStampNewerThanNowCountsAsNoTimePassed) {
  ResyncAsker asker(t0);
  EXPECT_FALSE(asker.on_tick(true, t0 + 10'000ms, t0));
  EXPECT_FALSE(asker.on_failure(t0 - 50'000ms));
}

TEST(ResyncAsker, ReasonsHaveTheirLogWords) {
  EXPECT_STREQ(to_string(ResyncReason::Undecryptable), "datagramas que no se descifran");
  EXPECT_STREQ(to_string(ResyncReason::RepliesStopped), "sin respuesta a los pings UDP");
}

}  // namespace
}  // namespace vorna::udp_voice
