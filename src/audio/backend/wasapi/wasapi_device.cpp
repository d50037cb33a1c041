/*
 * Answers questions about one audio endpoint and starts streams on it. Each configuration query
 * opens the endpoint afresh from the stored id, activates an audio client and reads the mix
 * format, so no COM object carries over between calls. Candidate formats are then put to that
 * client through accepts, with the mix format supplying the rate and, where the channel counts
 * agree, the speaker layout. Entry points tied to one direction check it first, so the wrong kind
 * of device fails before any COM call. Streams get the id, callbacks and pacing, not an open
 * endpoint.
 */
#include "audio/backend/wasapi/wasapi_device.h"

#include "audio/backend/wasapi/wasapi_com.h"
#include "audio/backend/wasapi/wasapi_endpoint.h"
#include "audio/backend/wasapi/wasapi_format.h"
#include "audio/backend/wasapi/wasapi_stream.h"

namespace vorna::audio::backend::wasapi {
namespace {

// Whether shared mode takes the configuration as it is. S_FALSE (a closest match offered) and
// AUDCLNT_E_UNSUPPORTED_FORMAT both mean no; any other failure is the device's.
bool accepts(IAudioClient& client, const StreamConfig& config, const WAVEFORMATEX& mix) {
  const WAVEFORMATEXTENSIBLE wave = stream_format_for(config, mix);
  WAVEFORMATEX* closest = nullptr;
  const HRESULT result = client.IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &wave.Format, &closest);
  // Windows may allocate a closest match when it answers S_FALSE. Freeing here, before the
  // branches, covers every outcome including the throw below, and CoTaskMemFree accepts null.
  CoTaskMemFree(closest);
  if (result == S_OK) return true;
  if (result == S_FALSE || result == AUDCLNT_E_UNSUPPORTED_FORMAT) return false;
  // Failures throw here; the return after it only covers some other success code, which counts as
  // a no.
  check(result, "ask the device about a format");
  return false;
}

}  // namespace

WasapiDevice::WasapiDevice(std::wstring endpoint_id, Direction direction, std::optional<std::string> name,
                           Pacing pacing)
    : endpoint_id_(std::move(endpoint_id)), direction_(direction), name_(std::move(name)), pacing_(pacing) {}

std::string WasapiDevice::name() const {
  // The name was read when the object was made, so a missing one stays missing and is not looked
  // up again.
  if (!name_) throw DeviceError("the device's name can't be read");
  return *name_;
}

void WasapiDevice::require(Direction direction) const {
  if (direction_ != direction) {
    throw DeviceError(direction == Direction::capture ? not_an_input_device : not_an_output_device);
  }
}

StreamConfig WasapiDevice::default_config() const {
  // Declared first so that it is destroyed last: the client and endpoint must be released while
  // the thread is still in the apartment.
  ComApartment apartment;
  const auto endpoint = open_endpoint(endpoint_id_);
  const auto client = activate_audio_client(*endpoint);
  const MixFormat mix = mix_format(*client);
  StreamConfig config{mix->nChannels, static_cast<std::uint32_t>(mix->nSamplesPerSec), SampleFormat::F32};
  // The mix's own format is returned without asking the endpoint; only the substitutes below go
  // through accepts.
  if (const auto format = sample_format_of(*mix)) {
    config.format = *format;
    return config;
  }
  // A mix format the engine has no name for (24-bit packed PCM, say): the nearest ones the
  // endpoint takes at the same rate and channel count.
  for (const SampleFormat format : {SampleFormat::F32, SampleFormat::I16}) {
    config.format = format;
    if (accepts(*client, config, *mix)) return config;
  }
  throw DeviceError("the device's mix format has no sample format this program can use");
}

StreamConfig WasapiDevice::default_input_config() const {
  require(Direction::capture);
  return default_config();
}

StreamConfig WasapiDevice::default_output_config() const {
  require(Direction::render);
  return default_config();
}

std::vector<OutputConfigRange> WasapiDevice::supported_output_configs() const {
  require(Direction::render);
  ComApartment apartment;
  const auto endpoint = open_endpoint(endpoint_id_);
  const auto client = activate_audio_client(*endpoint);
  const MixFormat mix = mix_format(*client);
  const auto rate = static_cast<std::uint32_t>(mix->nSamplesPerSec);

  std::vector<std::uint16_t> channel_counts{mix->nChannels};
  // Stereo is added only when the mix is not stereo already, which keeps the list free of
  // duplicates: a 6-channel mix gives {6, 2}, a 2-channel one {2}.
  if (mix->nChannels != 2) channel_counts.push_back(2);
  std::vector<SampleFormat> formats;
  // The mix's own format leads the list only when the two fixed entries don't cover it: an I32 mix
  // gives I32, F32, I16, while an F32 mix gives F32, I16.
  if (const auto own = sample_format_of(*mix); own && *own != SampleFormat::F32 && *own != SampleFormat::I16) {
    formats.push_back(*own);
  }
  formats.push_back(SampleFormat::F32);
  formats.push_back(SampleFormat::I16);

  std::vector<OutputConfigRange> ranges;
  for (const std::uint16_t channels : channel_counts) {
    for (const SampleFormat format : formats) {
      // A refused combination is just left out, so the list can end up empty; any other failure
      // throws and discards what was gathered.
      if (accepts(*client, StreamConfig{channels, rate, format}, *mix)) {
        ranges.push_back(OutputConfigRange{rate, rate, channels, format});
      }
    }
  }
  return ranges;
}

std::unique_ptr<Stream> WasapiDevice::build_input_stream(const StreamConfig& config, InputCallback data,
                                                         ErrorCallback error) {
  require(Direction::capture);
  return WasapiStream::capture(endpoint_id_, config, std::move(data), std::move(error), pacing_);
}

std::unique_ptr<Stream> WasapiDevice::build_output_stream(const StreamConfig& config, OutputCallback data,
                                                          ErrorCallback error) {
  require(Direction::render);
  return WasapiStream::render(endpoint_id_, config, std::move(data), std::move(error), pacing_);
}

}  // namespace vorna::audio::backend::wasapi
