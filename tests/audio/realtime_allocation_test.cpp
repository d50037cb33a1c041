// The two audio callbacks allocate nothing once running: every heap allocation made on
// the calling thread while they run is counted through a replaced operator new.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <new>

#include "audio/capture.h"
#include "audio/playback.h"
#include "state/bridge_state.h"

// AddressSanitizer brings its own operator new; there the count is not taken.
#if defined(__SANITIZE_ADDRESS__)
#define VORNA_COUNT_ALLOCATIONS 0
#else
#define VORNA_COUNT_ALLOCATIONS 1
#endif

namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

#if VORNA_COUNT_ALLOCATIONS
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace vorna::audio {
namespace {

struct Counting {
  Counting() {
    allocations = 0;
    counting = true;
  }
  ~Counting() { counting = false; }
};

TEST(RealTimeCallbacks, PlaybackAllocatesNothing) {
  if (!VORNA_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
  auto settings = base::make_shared_guarded(state::AudioSettings{});
  settings->with([](auto& s) {
    s.output_gate_open = true;
    s.gain_output = 1.5f;
  });
  auto listener = base::make_shared_guarded<std::optional<state::ListenerPos>>(state::ListenerPos{1, 2, 3, 0.5f});
  auto cell = base::make_shared_guarded<std::string>("a cell name longer than any short-string buffer");
  auto mixer = std::make_shared<Mixer>(listener, cell);
  for (const std::uint32_t rate : {48000u, 44100u}) {
    PlaybackCallback callback(std::make_unique<DownResampler>(rate, mixer), settings, 2);
    std::vector<float> out(2 * 441);
    for (std::uint32_t s = 0; s < 8; ++s) {
      mixer->add_voice(s, std::vector<std::int16_t>(2880, 1000), SpeakerPosition{10.0f * s, 5, 0}, 900.0f, "a cell name longer than any short-string buffer");
    }
    callback(backend::OutputBuffer(std::span<float>(out)));  // warm-up
    Counting scope;
    for (int call = 0; call < 5; ++call) callback(backend::OutputBuffer(std::span<float>(out)));
    EXPECT_EQ(allocations, 0u) << rate;
  }
}

TEST(RealTimeCallbacks, CaptureAllocatesNothingWhileTheEncoderWaits) {
  if (!VORNA_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
  namespace asio = boost::asio;
  asio::io_context io;
  auto settings = base::make_shared_guarded(state::AudioSettings{});
  settings->with([](auto& s) { s.mute_input = false; });
  auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
  const CaptureSender sender = CaptureSender::make_queue(io.get_executor());
  std::size_t received = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto [error, chunk] = co_await sender.queue()->async_receive(asio::as_tuple(asio::use_awaitable));
          if (error) co_return;
          ++received;
        }
      },
      asio::detached);
  io.poll();  // the consumer now waits, as the encoder task does between buffers
  CaptureCallback callback(CaptureEnvironment{settings, level, sender, 2, 48000});
  const std::vector<float> buffer(960, 0.25f);
  callback(backend::InputBuffer(std::span<const float>(buffer)));
  io.poll();
  std::size_t during = 0;
  for (int call = 0; call < 5; ++call) {
    {
      Counting scope;
      callback(backend::InputBuffer(std::span<const float>(buffer)));
      during += allocations;
    }
    io.poll();
  }
  EXPECT_EQ(received, 6u);
  EXPECT_EQ(during, 0u);
}

}  // namespace
}  // namespace vorna::audio
