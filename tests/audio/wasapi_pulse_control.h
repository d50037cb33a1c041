#pragma once
// Changes to the PulseAudio server behind Wine, made from a test running under Wine: Wine
// starts Unix programs (pactl, parec) but hands back no process to wait on, so each command
// writes its exit status to a file under /tmp (Z:\tmp to the test) that the test waits for.
// The sinks are the Windows test run's own (scripts/windows/test.sh). A sink is only ever
// loaded again under the name and description it had, because Wine remembers the names of the
// endpoints it has seen.

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorna::audio::testing {

// Where this process keeps the files of its commands: the same folder under two names.
struct HostFile {
  std::string unix_path;
  std::string windows_path;
};

inline HostFile host_file(const std::string& name) {
  const std::string base = "/tmp/vorna-wasapi-test-" + std::to_string(GetCurrentProcessId()) + "-" + name;
  return {base, "Z:" + base};
}

// Runs `command` (no double quotes in it) with /bin/sh on the Unix side and returns its exit
// status. Throws when it has not finished within the limit.
inline int host_shell(const std::string& command, std::chrono::seconds limit = std::chrono::seconds(15)) {
  static int serial = 0;
  const HostFile status = host_file("status-" + std::to_string(++serial));
  std::string line = "/bin/sh -c \"" + command + "; echo $? > " + status.unix_path + ".part && mv " +
                     status.unix_path + ".part " + status.unix_path + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    throw std::runtime_error("cannot start /bin/sh for: " + command);
  }
  if (process.hProcess) CloseHandle(process.hProcess);
  if (process.hThread) CloseHandle(process.hThread);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream file(status.windows_path);
    int code = -1;
    if (file >> code) {
      file.close();
      DeleteFileA(status.windows_path.c_str());
      return code;
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no answer within the limit: " + command);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline void pactl(const std::string& arguments) {
  if (host_shell("pactl " + arguments + " > /dev/null") != 0) throw std::runtime_error("pactl " + arguments + " failed");
}

// A null sink of the test run, taken away for a while: unload() removes it from the server,
// load(extra) puts it back (with extra module arguments, e.g. another channel layout), and the
// destructor leaves it loaded as the run made it.
class RunSink {
 public:
  RunSink(std::string sink_name, std::string description)
      : name_(std::move(sink_name)), description_(std::move(description)) {}
  ~RunSink() {
    try {
      load("");
    } catch (const std::exception&) {
      // A failed test already says why; the later ones will report the missing sink.
    }
  }
  RunSink(const RunSink&) = delete;
  RunSink& operator=(const RunSink&) = delete;

  void unload() {
    pactl("unload-module $(pactl list short modules | awk '/sink_name=" + name_ + " /{print $1}')");
  }
  void load(const std::string& extra) {
    if (host_shell("pactl list short sinks | cut -f2 | grep -qx " + name_) == 0) {
      if (extra == loaded_with_) return;
      unload();
    }
    pactl("load-module module-null-sink sink_name=" + name_ + " " + extra +
          " sink_properties=device.description=" + description_);
    loaded_with_ = extra;
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string description_;
  std::string loaded_with_;
};

// Records `seconds` of the sink's monitor with PulseAudio's own recorder as interleaved float
// frames of the given layout.
inline std::vector<float> record_monitor(const std::string& sink_name, std::uint32_t rate, int channels,
                                         const std::string& channel_map, double seconds) {
  const HostFile raw = host_file("monitor.raw");
  const int status = host_shell("timeout " + std::to_string(seconds) + " parec --raw --latency-msec=20 --device=" + sink_name +
                                ".monitor --format=float32le --rate=" + std::to_string(rate) +
                                " --channels=" + std::to_string(channels) + " --channel-map=" + channel_map +
                                " > " + raw.unix_path);
  if (status != 0 && status != 124) throw std::runtime_error("parec failed: " + std::to_string(status));  // 124: timed out, as meant
  std::ifstream file(raw.windows_path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  file.close();
  DeleteFileA(raw.windows_path.c_str());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace vorna::audio::testing
