#pragma once
// A private PulseAudio server for one test: its own runtime folder, home and socket, with
// null sinks and virtual sources named and described for the tests, started as a child
// process and stopped by its PID. PULSE_SERVER and PULSE_COOKIE point this process at it.
// Tests can load and unload devices with pactl, freeze the server and restart it.
//
//   sinks:   "Bridge Speakers A" (bridge_a, 48000 Hz stereo, default)
//            "Bridge Speakers B" (bridge_b, 44100 Hz stereo)
//            "Mic Feed" (mic_feed, 48000 Hz mono), "Headset Feed" (headset_feed, 16000 Hz mono)
//   sources: "Test Microphone" (test_mic, fed by mic_feed, default)
//            "Headset Microphone" (headset_mic, fed by headset_feed)

#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <span>
#include <variant>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/backend/pulse/pulse_host.h"

extern char** environ;

namespace vorna::audio::testing {

class PulseServer {
 public:
  PulseServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorna-pulse-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    const std::string socket = (dir_ / "native").string();

    std::ofstream script(dir_ / "test.pa");
    script << "load-module module-null-sink sink_name=bridge_a rate=48000 channels=2 "
              "sink_properties=device.description=\"Bridge\\ Speakers\\ A\"\n"
              "load-module module-null-sink sink_name=bridge_b rate=44100 channels=2 "
              "sink_properties=device.description=\"Bridge\\ Speakers\\ B\"\n"
              "load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 "
              "sink_properties=device.description=\"Mic\\ Feed\"\n"
              "load-module module-null-sink sink_name=headset_feed rate=16000 channels=1 "
              "sink_properties=device.description=\"Headset\\ Feed\"\n"
              "load-module module-remap-source master=mic_feed.monitor source_name=test_mic "
              "source_properties=device.description=\"Test\\ Microphone\"\n"
              "load-module module-remap-source master=headset_feed.monitor source_name=headset_mic "
              "source_properties=device.description=\"Headset\\ Microphone\"\n"
           << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n"
           << "set-default-sink bridge_a\nset-default-source test_mic\n";
    script.close();

    start();
  }

  ~PulseServer() { stop(); }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Runs pactl against this server (PULSE_SERVER is set) and returns what it printed;
  // throws when it fails.
  std::string pactl(const std::string& arguments) const {
    const std::string command = "pactl " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run pactl");
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    if (pclose(pipe) != 0) throw std::runtime_error("pactl " + arguments + " failed: " + output);
    return output;
  }

  // Freezes the server (as a stuck sound server is) and lets it go on.
  void pause() const { kill(pid_, SIGSTOP); }
  void resume() const { kill(pid_, SIGCONT); }

  // Stops the server and starts it again with the same devices, as a user restarting it does.
  void restart() {
    end_process();
    start();
  }

 private:
  void start() {
    const std::string socket = (dir_ / "native").string();
    std::vector<std::string> env_strings;
    for (char** entry = environ; *entry; ++entry) {
      const std::string item = *entry;
      if (item.rfind("XDG_RUNTIME_DIR=", 0) != 0 && item.rfind("HOME=", 0) != 0) env_strings.push_back(item);
    }
    env_strings.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    env_strings.push_back("HOME=" + (dir_ / "home").string());
    std::vector<char*> envp;
    for (auto& item : env_strings) envp.push_back(item.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = {"pulseaudio", "-n", "-F", (dir_ / "test.pa").string(), "--daemonize=no",
                                     "--exit-idle-time=-1", "--use-pid-file=no",
                                     "--log-target=file:" + (dir_ / "pulse.log").string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The server goes with the test process even when the test dies, and keeps its chatter
      // (and our output pipes) to itself.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      execvpe("pulseaudio", argv.data(), envp.data());
      _exit(127);
    }

    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    setenv("PULSE_COOKIE", (dir_ / "cookie").c_str(), 1);
    try {
      wait_until_ready();
    } catch (...) {
      stop();
      throw;
    }
  }

  void end_process() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);  // a paused server must be able to end
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  void stop() {
    end_process();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void wait_until_ready() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
          throw std::runtime_error("cannot run pulseaudio (is the pulseaudio package installed?)");
        }
        std::ifstream log(dir_ / "pulse.log");
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        throw std::runtime_error("pulseaudio exited at start-up:\n" + text);
      }
      try {
        backend::pulse::PulseHost probe;
        if (probe.output_devices().size() >= 4) return;
      } catch (const backend::DeviceError&) {
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("pulseaudio did not become ready");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// Plays a half-scale 1 kHz tone into the sink with this description (a feed sink, so the
// microphones made from its monitor hear it) until the stream is dropped; null when there is
// no such sink.
inline std::unique_ptr<backend::Stream> play_tone(backend::Host& host, const std::string& sink_description) {
  for (auto& device : host.output_devices()) {
    if (device->name() != sink_description) continue;
    const backend::StreamConfig config = device->default_output_config();
    auto phase = std::make_shared<double>(0.0);
    auto stream = device->build_output_stream(
        backend::StreamConfig{config.channels, config.sample_rate, backend::SampleFormat::F32},
        [phase, config](const backend::OutputBuffer& buffer) {
          for (float& sample : std::get<std::span<float>>(buffer)) {
            sample = static_cast<float>(0.5 * std::sin(*phase));
            *phase += 2 * std::numbers::pi * 1000.0 / config.sample_rate;
          }
        },
        [](const std::string&) {});
    stream->play();
    return stream;
  }
  return nullptr;
}

}  // namespace vorna::audio::testing
