#pragma once
// The fixture the session tests share: a runtime, a scripted Mumble server with its own
// certificate, the captured log, and what the session shares with the rest of the bridge.
// A test scripts the server with run_script and starts the session with start_session.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <future>
#include <memory>

#include "fake_mumble_server.h"
#include "state/bridge_state.h"

namespace vorna::mumble_client {

class ScriptedSessionTest : public ::testing::Test {
 protected:
  // The session opens real devices; pointing the audio layer at a server that does not exist
  // gives every test the same outcome, whatever sound server the machine runs. Under Wine the
  // sound server is found by Wine's own driver before the test starts, so the test run sets
  // PULSE_SERVER there instead.
  static void SetUpTestSuite() {
#ifndef _WIN32
    setenv("PULSE_SERVER", "unix:/nonexistent/vorna-test-no-sound-server", 1);
#endif
  }

  void TearDown() override {
    runtime->stop();
    server.reset();
    runtime.reset();
  }

  template <class Script>
  std::future<void> run_script(Script script) {
    return boost::asio::co_spawn(runtime->io, std::move(script), boost::asio::use_future);
  }
  std::future<void> start_session(SessionConfig config) {
    return boost::asio::co_spawn(runtime->io, run_session(std::move(config), shared), boost::asio::use_future);
  }

  std::unique_ptr<testing::Runtime> runtime = std::make_unique<testing::Runtime>();
  std::shared_ptr<testing::CapturedLog> log = testing::CapturedLog::install();
  testing::TestCertificate certificate = testing::make_certificate("fake-mumble");
  std::unique_ptr<testing::FakeMumbleServer> server =
      std::make_unique<testing::FakeMumbleServer>(runtime->io, certificate);
  state::SessionShared shared;
};

}  // namespace vorna::mumble_client
