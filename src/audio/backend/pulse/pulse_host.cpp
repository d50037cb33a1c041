/*
 * Turns the server's sinks and sources into devices the engine can open, over one shared
 * connection that is replaced when it has died. A lookup gets the connection, asks for the list,
 * and sleeps while callbacks on the loop's thread copy each entry; the copies are then wrapped as
 * PulseDevice objects. The default device is found by asking for the server's default name and
 * matching it against the same list. A device answers questions from its copy, without asking the
 * server again, and hands the connection on to the streams it builds.
 */
#include "audio/backend/pulse/pulse_host.h"

#include <optional>
#include <string>
#include <vector>

#include "audio/backend/pulse/pulse_connection.h"
#include "audio/backend/pulse/pulse_stream.h"

namespace vorna::audio::backend::pulse {
namespace {

// What we keep of a sink or source, copied out of libpulse's callback.
struct DeviceInfo {
  bool is_sink = false;
  // The server's own identifier, used to open streams and to match the default device; the engine
  // sees the description instead.
  std::string pa_name;
  std::optional<std::string> description;
  pa_sample_spec spec{};
  pa_channel_map map{};
  // Set by on_source for a source that records what a sink plays; list() drops such entries.
  bool is_monitor = false;
};

// Either byte order counts as 16-bit, because the stream itself is opened in native order and the
// server converts. Everything else becomes F32, so a 24-bit device is offered as float.
SampleFormat device_format(pa_sample_format_t format) {
  return format == PA_SAMPLE_S16LE || format == PA_SAMPLE_S16BE ? SampleFormat::I16 : SampleFormat::F32;
}

class PulseDevice final : public Device {
 public:
  PulseDevice(std::shared_ptr<Connection> connection, DeviceInfo info)
      : connection_(std::move(connection)), info_(std::move(info)) {}

  std::string name() const override {
    if (!info_.description) throw DeviceError("device has no description");
    return *info_.description;
  }

  StreamConfig default_input_config() const override {
    if (info_.is_sink) throw DeviceError(not_an_input_device);
    return own_config();
  }

  std::vector<OutputConfigRange> supported_output_configs() const override {
    if (!info_.is_sink) throw DeviceError(not_an_output_device);
    const auto channels = static_cast<std::uint16_t>(info_.spec.channels);
    // Lowest and highest rate are the same: a 48000 Hz sink yields 48000 to 48000, once per
    // format.
    return {OutputConfigRange{info_.spec.rate, info_.spec.rate, channels, SampleFormat::F32},
            OutputConfigRange{info_.spec.rate, info_.spec.rate, channels, SampleFormat::I16}};
  }

  StreamConfig default_output_config() const override {
    if (!info_.is_sink) throw DeviceError(not_an_output_device);
    return own_config();
  }

  std::unique_ptr<Stream> build_input_stream(const StreamConfig& config, InputCallback data,
                                             ErrorCallback error) override {
    if (info_.is_sink) throw DeviceError(not_an_input_device);
    return PulseStream::record(connection_, info_.pa_name, config, channel_map_for(config), std::move(data),
                               std::move(error));
  }

  std::unique_ptr<Stream> build_output_stream(const StreamConfig& config, OutputCallback data,
                                              ErrorCallback error) override {
    if (!info_.is_sink) throw DeviceError(not_an_output_device);
    return PulseStream::playback(connection_, info_.pa_name, config, channel_map_for(config), std::move(data),
                                 std::move(error));
  }

 private:
  StreamConfig own_config() const {
    return StreamConfig{static_cast<std::uint16_t>(info_.spec.channels), info_.spec.rate, device_format(info_.spec.format)};
  }

  // Front left and right first, as in WASAPI's order, since the engine writes the left and
  // right of the mix into channels 0 and 1. When the device has both, the stream takes the
  // device's own positions, front left and right moved to the front: every channel then
  // lands on one speaker of its own and the server mixes nothing into anything else (a
  // layout of a different set of positions would be remixed, at a lower level and with
  // some of the front pair on the other speakers). Otherwise WASAPI's order for the count.
  pa_channel_map channel_map_for(const StreamConfig& config) const {
    pa_channel_map map;
    // With both front positions present, slots 0 and 1 are theirs and the others fill the rest. A
    // mono device has neither and takes the fallback below.
    if (config.channels == info_.map.channels && pa_channel_map_has_position(&info_.map, PA_CHANNEL_POSITION_FRONT_LEFT) &&
        pa_channel_map_has_position(&info_.map, PA_CHANNEL_POSITION_FRONT_RIGHT)) {
      map.channels = info_.map.channels;
      map.map[0] = PA_CHANNEL_POSITION_FRONT_LEFT;
      map.map[1] = PA_CHANNEL_POSITION_FRONT_RIGHT;
      // The remaining positions keep the device's order. For a device with front centre, front
      // left, front right, LFE, the result is front left, front right, front centre, LFE, and next
      // ends at 4.
      unsigned next = 2;
      for (unsigned i = 0; i < info_.map.channels; ++i) {
        const pa_channel_position_t position = info_.map.map[i];
        if (position != PA_CHANNEL_POSITION_FRONT_LEFT && position != PA_CHANNEL_POSITION_FRONT_RIGHT) {
          map.map[next++] = position;
        }
      }
      return map;
    }
    pa_channel_map_init_extend(&map, static_cast<unsigned>(config.channels), PA_CHANNEL_MAP_WAVEEX);
    return map;
  }

  std::shared_ptr<Connection> connection_;
  DeviceInfo info_;
};

// Lives on the stack of list() and is filled on the loop's thread. wait_for() returns only once
// the operation has ended or been cancelled, so no callback sees it after that.
struct ListRequest {
  Connection* connection;
  std::vector<DeviceInfo> found;
};

// Sink and source info are separate libpulse types with the same field names, hence the template.
// The strings are copied because libpulse's pointers hold only during the callback.
template <class Info>
DeviceInfo copy_info(const Info& info, bool is_sink) {
  DeviceInfo copy;
  copy.is_sink = is_sink;
  copy.pa_name = info.name ? info.name : "";
  if (info.description) copy.description = info.description;
  copy.spec = info.sample_spec;
  copy.map = info.channel_map;
  return copy;
}

// Called once per sink with eol at 0, then a last time with eol non-zero and no entry. Only that
// last call signals, so the waiter is not woken for each device.
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* request = static_cast<ListRequest*>(userdata);
  if (eol == 0 && info) request->found.push_back(copy_info(*info, true));
  if (eol != 0) pa_threaded_mainloop_signal(request->connection->loop(), 0);
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* request = static_cast<ListRequest*>(userdata);
  if (eol == 0 && info) {
    DeviceInfo copy = copy_info(*info, false);
    copy.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    request->found.push_back(std::move(copy));
  }
  if (eol != 0) pa_threaded_mainloop_signal(request->connection->loop(), 0);
}

struct ServerDefaults {
  Connection* connection;
  std::string sink;
  std::string source;
};

// A failed query comes with a null info and leaves both names empty, which find_default() treats
// as having no default.
void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* defaults = static_cast<ServerDefaults*>(userdata);
  if (info) {
    defaults->sink = info->default_sink_name ? info->default_sink_name : "";
    defaults->source = info->default_source_name ? info->default_source_name : "";
  }
  pa_threaded_mainloop_signal(defaults->connection->loop(), 0);
}

std::vector<DeviceInfo> list(Connection& connection, bool sinks) {
  ListRequest request{&connection, {}};
  Connection::Lock lock(connection);
  // The operation is started and awaited under one lock, so its callbacks cannot run before the
  // wait begins.
  pa_operation* operation = sinks ? pa_context_get_sink_info_list(connection.context(), on_sink, &request)
                                  : pa_context_get_source_info_list(connection.context(), on_source, &request);
  if (!connection.wait_for(operation)) throw DeviceError(connection.last_error());
  std::erase_if(request.found, [](const DeviceInfo& info) { return info.is_monitor; });
  return request.found;
}

std::vector<DevicePtr> wrap(const std::shared_ptr<Connection>& connection, std::vector<DeviceInfo> infos) {
  std::vector<DevicePtr> devices;
  for (auto& info : infos) devices.push_back(std::make_shared<PulseDevice>(connection, std::move(info)));
  return devices;
}

DevicePtr find_default(const std::shared_ptr<Connection>& connection, bool sink) {
  ServerDefaults defaults{connection.get(), {}, {}};
  {
    // The inner scope releases the lock before list() takes it for its own request.
    Connection::Lock lock(*connection);
    if (!connection->wait_for(pa_context_get_server_info(connection->context(), on_server_info, &defaults))) {
      return nullptr;
    }
  }
  const std::string& wanted = sink ? defaults.sink : defaults.source;
  if (wanted.empty()) return nullptr;
  // The list is a second request, so a default that vanished in between is simply not found and
  // gives nullptr.
  for (auto& info : list(*connection, sink)) {
    if (info.pa_name == wanted) return std::make_shared<PulseDevice>(connection, std::move(info));
  }
  return nullptr;  // no default, or the default source is a monitor
}

}  // namespace

// The mutex is held while connecting, so concurrent lookups share one new connection but may wait
// out its time limit. Devices and streams made earlier hold their own reference to the old
// connection. If open() throws, connection_ is unchanged and the next call tries again.
std::shared_ptr<Connection> PulseHost::connection() {
  std::lock_guard lock(mutex_);
  if (!connection_ || !connection_->alive()) connection_ = Connection::open(on_change_);
  return connection_;
}

// The new callback takes effect when the next device lookup opens a connection; nothing is opened
// here.
bool PulseHost::watch_changes(std::function<void()> on_change) {
  std::lock_guard lock(mutex_);
  on_change_ = std::move(on_change);
  connection_.reset();  // the next connection subscribes to the server's events
  return true;
}

// A server that cannot be reached looks the same as having no default: nullptr. The two list
// methods below let the DeviceError through instead.
DevicePtr PulseHost::default_input_device() {
  try {
    return find_default(connection(), false);
  } catch (const DeviceError&) {
    return nullptr;
  }
}

DevicePtr PulseHost::default_output_device() {
  try {
    return find_default(connection(), true);
  } catch (const DeviceError&) {
    return nullptr;
  }
}

std::vector<DevicePtr> PulseHost::input_devices() {
  auto shared = connection();
  return wrap(shared, list(*shared, false));
}

std::vector<DevicePtr> PulseHost::output_devices() {
  auto shared = connection();
  return wrap(shared, list(*shared, true));
}

}  // namespace vorna::audio::backend::pulse
