#pragma once
// Between WASAPI's wave formats and the engine's stream configurations: the sample format a
// wave format carries, and the WAVEFORMATEXTENSIBLE that asks an endpoint for a configuration.

#include <windows.h>
#include <mmreg.h>

#include <optional>

#include "audio/backend/device_layer.h"

namespace vorna::audio::backend::wasapi {

// The sample format of integer PCM or IEEE float wave formats (plain or extensible) that
// the engine can name: 8-bit unsigned, 16- and 32-bit signed (24 valid bits in a 32-bit
// container included), 32- and 64-bit float. Nothing for anything else.
std::optional<SampleFormat> sample_format_of(const WAVEFORMATEX& format);

// Interleaved samples of the configuration as asked of an endpoint whose mix format is
// `mix`: with the mix format's speaker positions when the channel counts agree, the usual
// ones for the count otherwise; channels 0 and 1 are front left and right whenever there are
// two or more (5.1 and 7.1 layouts included). Throws DeviceError for sample formats a wave
// format cannot carry (U16, I8, ...) and for an empty configuration.
WAVEFORMATEXTENSIBLE stream_format_for(const StreamConfig& config, const WAVEFORMATEX& mix);

}  // namespace vorna::audio::backend::wasapi
