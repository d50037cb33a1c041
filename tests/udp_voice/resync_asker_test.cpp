// When the transport asks the server for a nonce resync: undecryptable datagrams, replies that
// stopped, and never more than one request per 5 s.

#include <gtest/gtest.h>

#include "udp_voice/resync_asker.h"

namespace vorna::udp_voice {
namespace {

constexpr std::uint64_t t0 = 100'000;

TEST(ResyncAsker, ThreeFailuresWithinFiveSecondsAskOnceAndThenNotForFiveSeconds) {
  ResyncAsker asker(t0);
  EXPECT_FALSE(asker.on_failure(t0 + 10));
  EXPECT_FALSE(asker.on_failure(t0 + 20));
  EXPECT_EQ(asker.on_failure(t0 + 30), ResyncReason::Undecryptable);
  EXPECT_EQ(asker.requests_since_good(), 1u);
  // The burst goes on: nothing more until 5 s after the request.
  for (std::uint64_t t = t0 + 40; t < t0 + 5'030; t += 100) EXPECT_FALSE(asker.on_failure(t)) << t;
  EXPECT_EQ(asker.on_failure(t0 + 5'030), ResyncReason::Undecryptable);
  EXPECT_EQ(asker.requests_since_good(), 2u);
  asker.on_good(t0 + 5'100);
  EXPECT_EQ(asker.requests_since_good(), 0u);
}

TEST(ResyncAsker, AGoodDatagramOrAWideGapStartsTheCountAgain) {
  ResyncAsker asker(t0);
  EXPECT_FALSE(asker.on_failure(t0 + 10));
  EXPECT_FALSE(asker.on_failure(t0 + 20));
  asker.on_good(t0 + 30);
  EXPECT_FALSE(asker.on_failure(t0 + 40));
  EXPECT_FALSE(asker.on_failure(t0 + 50));
  asker.on_good(t0 + 60);
  // Spread over more than 5 s: the first one falls out of the window.
  EXPECT_FALSE(asker.on_failure(t0 + 1'000));
  EXPECT_FALSE(asker.on_failure(t0 + 3'000));
  asker.on_good(t0 + 4'000);
  EXPECT_FALSE(asker.on_failure(t0 + 4'100));
  EXPECT_FALSE(asker.on_failure(t0 + 8'000));
  // Two failures only, but nothing good for 5 s.
  EXPECT_EQ(asker.on_failure(t0 + 9'000), ResyncReason::Undecryptable);
}

TEST(ResyncAsker, OneFailureAsksOnceNothingGoodCameForFiveSeconds) {
  ResyncAsker asker(t0);
  EXPECT_FALSE(asker.on_failure(t0 + 4'999));
  asker.on_good(t0 + 5'000);
  EXPECT_EQ(asker.on_failure(t0 + 10'000), ResyncReason::Undecryptable);
  EXPECT_FALSE(asker.on_failure(t0 + 14'000));
  EXPECT_EQ(asker.on_failure(t0 + 15'000), ResyncReason::Undecryptable);
}

TEST(ResyncAsker, RepliesThatStopAskOncePerOutage) {
  ResyncAsker asker(t0);
  // Never confirmed: the server may not answer pings at all (a TCP-only road).
  EXPECT_FALSE(asker.on_tick(false, 0, t0 + 60'000));
  // Confirmed, last reply at t0: 8 s of silence asks, once.
  EXPECT_FALSE(asker.on_tick(true, t0, t0 + 7'999));
  EXPECT_EQ(asker.on_tick(true, t0, t0 + 8'000), ResyncReason::RepliesStopped);
  for (std::uint64_t t = t0 + 9'000; t < t0 + 60'000; t += 1'000) EXPECT_FALSE(asker.on_tick(true, t0, t)) << t;
  // A reply ends the outage; the next one asks again, 5 s after the last request at least.
  asker.on_pong();
  EXPECT_EQ(asker.on_tick(true, t0 + 61'000, t0 + 69'000), ResyncReason::RepliesStopped);
  asker.on_pong();
  EXPECT_FALSE(asker.on_failure(t0 + 70'000));  // within 5 s of that request
  EXPECT_EQ(asker.on_failure(t0 + 74'000), ResyncReason::Undecryptable);  // nothing good for 74 s
  EXPECT_FALSE(asker.on_tick(true, t0 + 62'000, t0 + 75'000));  // within 5 s of that request
  EXPECT_EQ(asker.on_tick(true, t0 + 62'000, t0 + 79'000), ResyncReason::RepliesStopped);
}

TEST(ResyncAsker, AClockThatWentBackCountsAsNoTimePassed) {
  ResyncAsker asker(t0);
  EXPECT_FALSE(asker.on_tick(true, t0 + 10'000, t0));
  EXPECT_FALSE(asker.on_failure(t0 - 50'000));
}

TEST(ResyncAsker, ReasonsHaveTheirLogWords) {
  EXPECT_STREQ(to_string(ResyncReason::Undecryptable), "datagramas que no se descifran");
  EXPECT_STREQ(to_string(ResyncReason::RepliesStopped), "sin respuesta a los pings UDP");
}

}  // namespace
}  // namespace vorna::udp_voice
