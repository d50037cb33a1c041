#include "audio/backend/wasapi/wasapi_format.h"

#include <ks.h>
#include <ksmedia.h>

#include <string>

namespace vorna::audio::backend::wasapi {
namespace {

enum class Encoding { pcm, ieee_float, other };

// An extensible format's subformat is the plain format tag inside a fixed base GUID (the
// values of KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT, whose definitions live in a library
// this program does not otherwise need).
constexpr GUID subformat_of_tag(WORD tag) {
  return GUID{tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
}
constexpr GUID pcm_subformat = subformat_of_tag(WAVE_FORMAT_PCM);
constexpr GUID float_subformat = subformat_of_tag(WAVE_FORMAT_IEEE_FLOAT);

bool is_extensible(const WAVEFORMATEX& format) {
  return format.wFormatTag == WAVE_FORMAT_EXTENSIBLE &&
         format.cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
}

Encoding encoding_of(const WAVEFORMATEX& format) {
  if (format.wFormatTag == WAVE_FORMAT_PCM) return Encoding::pcm;
  if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return Encoding::ieee_float;
  if (is_extensible(format)) {
    const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
    if (IsEqualGUID(extensible.SubFormat, pcm_subformat)) return Encoding::pcm;
    if (IsEqualGUID(extensible.SubFormat, float_subformat)) return Encoding::ieee_float;
  }
  return Encoding::other;
}

// The usual speaker positions for a channel count; 0 where Windows has no usual layout.
DWORD default_channel_mask(std::uint16_t channels) {
  switch (channels) {
    case 1: return KSAUDIO_SPEAKER_MONO;
    case 2: return KSAUDIO_SPEAKER_STEREO;
    case 4: return KSAUDIO_SPEAKER_QUAD;
    case 6: return KSAUDIO_SPEAKER_5POINT1;
    case 8: return KSAUDIO_SPEAKER_7POINT1_SURROUND;
    default: return 0;
  }
}

DWORD channel_mask_of(const WAVEFORMATEX& format) {
  if (is_extensible(format)) return reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format).dwChannelMask;
  return default_channel_mask(format.nChannels);
}

WAVEFORMATEXTENSIBLE wave_format_for(const StreamConfig& config, DWORD channel_mask) {
  WAVEFORMATEXTENSIBLE wave{};
  WORD bits = 0;
  switch (config.format) {
    case SampleFormat::U8: bits = 8; wave.SubFormat = pcm_subformat; break;
    case SampleFormat::I16: bits = 16; wave.SubFormat = pcm_subformat; break;
    case SampleFormat::I32: bits = 32; wave.SubFormat = pcm_subformat; break;
    case SampleFormat::F32: bits = 32; wave.SubFormat = float_subformat; break;
    case SampleFormat::F64: bits = 64; wave.SubFormat = float_subformat; break;
    default:
      throw DeviceError("sample format not supported by WASAPI: " + std::string(format_name(config.format)));
  }
  if (config.channels == 0 || config.sample_rate == 0) throw DeviceError(invalid_stream_configuration);
  wave.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  wave.Format.nChannels = config.channels;
  wave.Format.nSamplesPerSec = config.sample_rate;
  wave.Format.wBitsPerSample = bits;
  wave.Format.nBlockAlign = static_cast<WORD>(config.channels * bits / 8);
  wave.Format.nAvgBytesPerSec = config.sample_rate * wave.Format.nBlockAlign;
  wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  wave.Samples.wValidBitsPerSample = bits;
  wave.dwChannelMask = channel_mask;
  return wave;
}

}  // namespace

std::optional<SampleFormat> sample_format_of(const WAVEFORMATEX& format) {
  switch (encoding_of(format)) {
    case Encoding::pcm:
      switch (format.wBitsPerSample) {
        case 8: return SampleFormat::U8;
        case 16: return SampleFormat::I16;
        case 32: return SampleFormat::I32;  // also 24 valid bits left-aligned in 32
        default: return std::nullopt;       // 24-bit packed has no engine format
      }
    case Encoding::ieee_float:
      if (format.wBitsPerSample == 32) return SampleFormat::F32;
      if (format.wBitsPerSample == 64) return SampleFormat::F64;
      return std::nullopt;
    case Encoding::other: return std::nullopt;
  }
  return std::nullopt;
}

WAVEFORMATEXTENSIBLE stream_format_for(const StreamConfig& config, const WAVEFORMATEX& mix) {
  // The engine writes front left and right into channels 0 and 1. Windows orders a stream's
  // channels by their speaker bits, lowest first, and front left/right are the two lowest:
  // any layout that has both puts them there. A mix layout without them (none given, say)
  // gives way to the usual one for the count.
  constexpr DWORD front_pair = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
  DWORD mask = config.channels == mix.nChannels ? channel_mask_of(mix) : default_channel_mask(config.channels);
  if (config.channels >= 2 && (mask & front_pair) != front_pair && default_channel_mask(config.channels) != 0) {
    mask = default_channel_mask(config.channels);
  }
  return wave_format_for(config, mask);
}

}  // namespace vorna::audio::backend::wasapi
