// The two audio callbacks allocate nothing once running: every heap allocation made on
// the calling thread while they run is counted through a replaced operator new. The
// playback callback runs on a thread of its own, as the device layers run it, while another
// thread feeds voice, and it must not wait for any lock either.
#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "audio/send/capture.h"
#include "audio/send/encoder_task.h"
#include "audio/receive/playback.h"
#include "state/bridge_state.h"
#include "tone_speaker.h"

// AddressSanitizer brings its own operator new; there the count is not taken.
#if defined(__SANITIZE_ADDRESS__)
#define VORNA_COUNT_ALLOCATIONS 0
#else
#define VORNA_COUNT_ALLOCATIONS 1
#endif

namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
thread_local std::size_t locks_waited = 0;
}  // namespace

#if defined(__GLIBC__) && VORNA_COUNT_ALLOCATIONS
#include <dlfcn.h>
#include <pthread.h>

// Every lock taken with waiting on a counting thread; trying a lock is not counted, since it
// never waits.
namespace {
using LockFunction = int (*)(pthread_mutex_t*);
LockFunction real_lock() {
  static const auto real = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  return real;
}
const LockFunction resolved_before_main = real_lock();
}  // namespace
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (counting) ++locks_waited;
  return real_lock()(mutex);
}
#endif

#if VORNA_COUNT_ALLOCATIONS
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// Asio's recycled handler memory comes from the aligned form. (Windows' C library has no
// aligned_alloc; the Windows build counts the plain form only.)
#if !defined(_WIN32)
[[gnu::noinline]] void* operator new(std::size_t size, std::align_val_t align) {
  if (counting) ++allocations;
  if (void* p = std::aligned_alloc(static_cast<std::size_t>(align), (size + static_cast<std::size_t>(align) - 1) /
                                                                         static_cast<std::size_t>(align) *
                                                                         static_cast<std::size_t>(align))) {
    return p;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
#endif

namespace vorna::audio {
namespace {

struct Counting {
  Counting() {
    allocations = 0;
    locks_waited = 0;
    counting = true;
  }
  ~Counting() { counting = false; }
};

TEST(RealTimeCallbacks, PlaybackOnItsOwnThreadNeitherAllocatesNorWaitsWhileVoiceArrives) {
  if (!VORNA_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
  auto settings = base::make_shared_guarded(state::AudioSettings{});
  settings->with([](auto& s) {
    s.output_gate_open = true;
    s.gain_output = 1.5f;
  });
  const std::string long_cell(300, 'c');  // longer than any short-string buffer
  auto listener = std::make_shared<state::PlayerPosition>();
  listener->post({.pos = state::ListenerPos{1, 2, 3, 0.5f}, .cell = long_cell});
  const ToneSpeaker tone;

  for (const std::uint32_t rate : {48000u, 44100u}) {
    auto mixer = std::make_shared<Mixer>(listener);
    PlaybackCallback callback(std::make_unique<DownResampler>(rate, mixer), settings, 2);
    std::atomic<bool> stop{false};
    // The network side: eight speakers, a packet each every 10 ms, while the game moves the
    // listener and changes cells (holding the locks the mix only tries).
    std::thread network([&] {
      auto next = std::chrono::steady_clock::now();
      for (std::uint64_t sequence = 0; !stop.load(); ++sequence) {
        for (std::uint32_t s = 0; s < 8; ++s) {
          tone.deliver(*mixer, s, sequence, steady_now_us(), SpeakerPosition{10.0f * s, 5, 0}, 900.0f, long_cell);
        }
        for (int i = 0; i < 20; ++i) {
          listener->post({.pos = {1, 2, 3, 0.01f * static_cast<float>(i)}, .cell = long_cell});
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
    std::size_t counted_allocations = 0, counted_locks = 0;
    std::thread device([&] {
      std::vector<float> out(2 * static_cast<std::size_t>(rate / 100));
      auto next = std::chrono::steady_clock::now();
      for (int call = 0; call < 300; ++call) {
        // The first half second brings every speaker in and primes it.
        std::optional<Counting> scope;
        if (call >= 50) scope.emplace();
        callback(backend::OutputBuffer(std::span<float>(out)));
        if (scope) {
          counted_allocations += allocations;
          counted_locks += locks_waited;
          scope.reset();
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
    device.join();
    stop = true;
    network.join();
    EXPECT_EQ(counted_allocations, 0u) << rate;
    EXPECT_EQ(counted_locks, 0u) << rate;
    EXPECT_EQ(mixer->speakers().size(), 8u);
    for (const auto& speaker : mixer->speakers()) EXPECT_TRUE(speaker.playing() || speaker.priming()) << speaker.session;
  }
}

// One device thread runs both callbacks, as the PulseAudio main loop does, every 10 ms; the
// encoder sleeps on its own thread between chunks and hands frames to a consumer on the
// runtime; the game mutes and unmutes the microphone meanwhile, from yet another thread.
TEST(RealTimeCallbacks, CaptureAndPlaybackOnADeviceThreadNeitherAllocateNorWaitWhileTheEncoderRuns) {
  if (!VORNA_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
  auto settings = base::make_shared_guarded(state::AudioSettings{});
  settings->with([](auto& s) {
    s.mute_input = false;
    s.gain_input = 1.5f;
    s.output_gate_open = true;
  });
  auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto listener = std::make_shared<state::PlayerPosition>();
  listener->post({.pos = state::ListenerPos{1, 2, 3, 0.5f}, .cell = "cell"});
  const ToneSpeaker tone;
  auto mixer = std::make_shared<Mixer>(listener);
  PlaybackCallback playback(std::make_unique<DownResampler>(44100, mixer), settings, 2);

  std::optional<CaptureSender> sender = CaptureSender::make_queue();
  std::atomic<std::size_t> frames{0}, terminators{0};
  const FrameSink count_frames = [&](const EncodedVoice& frame) {
    ++frames;
    terminators += frame.terminator;
    return FrameTaken::sent;
  };
  std::optional<EncoderThread> encoder(std::in_place, sender->queue(), count_frames);
  std::optional<CaptureCallback> capture(std::in_place, CaptureEnvironment{settings, level, *sender, 2, 48000});

  std::atomic<bool> stop{false};
  std::thread game([&] {
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t sequence = 0; !stop.load(); ++sequence) {
      tone.deliver(*mixer, 7, sequence, steady_now_us(), SpeakerPosition{10, 5, 0}, 900.0f, "cell");
      // A talk burst of 200 ms, then 100 ms muted.
      settings->with([&](auto& s) { s.mute_input = sequence % 30 >= 20; });
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  std::size_t counted_allocations = 0, counted_locks = 0;
  std::thread device([&] {
    std::vector<float> in(2 * 480);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.25f * static_cast<float>(i % 100) / 100.0f;
    std::vector<float> out(2 * 441);
    auto next = std::chrono::steady_clock::now();
    for (int call = 0; call < 300; ++call) {
      // The first half second primes the speaker and the encoder's first frames.
      std::optional<Counting> scope;
      if (call >= 50) scope.emplace();
      (*capture)(backend::InputBuffer(std::span<const float>(in)));
      playback(backend::OutputBuffer(std::span<float>(out)));
      if (scope) {
        counted_allocations += allocations;
        counted_locks += locks_waited;
        scope.reset();
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
  device.join();
  stop = true;
  game.join();
  capture.reset();
  sender.reset();  // the last producer: the encoder drains and ends
  encoder.reset();
  EXPECT_EQ(counted_allocations, 0u);
  EXPECT_EQ(counted_locks, 0u);
  // 300 buffers of 10 ms, two thirds of them unmuted: about 200 frames in ten bursts.
  EXPECT_GT(frames.load(), 150u);
  EXPECT_GE(terminators.load(), 8u);
  EXPECT_TRUE(mixer->speakers().at(0).playing() || mixer->speakers().at(0).priming());
  EXPECT_GT(level->load(), 0u);
}

}  // namespace
}  // namespace vorna::audio
