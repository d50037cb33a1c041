// The audio engine on a scripted layer that, like Wine's, cannot tell when devices come and go:
// the engine looks at the devices every few seconds instead.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "audio/engine/audio_engine.h"
#include "fake_device_layer.h"
#include "log_capture.h"
#include "state/bridge_state.h"

namespace vorna::audio {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Such a layer keeps listing a device that is gone for good. Moving back to the player's
// speakers is tried at every look, and logged once: not a warning every few seconds for hours.
TEST(AudioEngineOnALayerWithoutEvents, AChosenOutputThatWillNotOpenIsTriedAtEachLookAndLoggedOnce) {
  auto host = std::make_shared<testing::FakeHost>();
  host->add_input({.name = "Mic"}, true);
  host->add_output({.name = "Speakers A"}, true);
  const auto gone = host->add_output({.name = "Speakers B", .build_fails = true});
  testing::LogCapture log;
  auto settings = base::make_shared_guarded(state::AudioSettings{});
  auto level = std::make_shared<std::atomic<std::uint32_t>>(0);
  AudioEngine engine(host, settings, level, EngineTiming{.tick = 10ms, .poll = 20ms});

  asio::io_context io;
  auto connected = asio::co_spawn(io,
                                  engine.connect(CaptureSender::make_queue(),
                                                 std::make_shared<Mixer>(std::make_shared<state::PlayerPosition>()),
                                                 std::nullopt, "Speakers B"),
                                  asio::use_future);
  io.run();
  connected.get();
  const int tried_at_start = gone->builds_tried.load();
  std::this_thread::sleep_for(500ms);

  EXPECT_GE(gone->builds_tried.load() - tried_at_start, 5);
  EXPECT_EQ(engine.status().output_device, "Speakers A");
  EXPECT_EQ(count(log.text(), "could not move to 'Speakers B'"), 1u) << log.text();
}

}  // namespace
}  // namespace vorna::audio
