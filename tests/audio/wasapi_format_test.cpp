// Wave formats as endpoints report them (mix formats of real Windows drivers included, which
// Wine, mixing in float only, never shows) and as streams ask for them.
#include <gtest/gtest.h>

#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/backend/wasapi/wasapi_format.h"

namespace vorna::audio::backend::wasapi {
namespace {

// Builds a basic 48000 Hz format whose block and byte sizes follow from the channels and bits: 2
// channels of 16 bits give 4-byte frames and 192000 bytes per second. cbSize stays 0 from the
// empty braces, so the result announces no extension.
WAVEFORMATEX plain(WORD tag, WORD channels, WORD bits) {
  WAVEFORMATEX format{};
  format.wFormatTag = tag;
  format.nChannels = channels;
  format.nSamplesPerSec = 48000;
  format.wBitsPerSample = bits;
  format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  format.nAvgBytesPerSec = 48000 * format.nBlockAlign;
  return format;
}

// The container size goes into the frame size while the valid bits are only recorded, so 24 valid
// bits in a 32-bit container still take 8 bytes per stereo frame.
WAVEFORMATEXTENSIBLE extensible(const GUID& subformat, WORD channels, WORD container_bits, WORD valid_bits, DWORD mask) {
  WAVEFORMATEXTENSIBLE format{};
  format.Format = plain(WAVE_FORMAT_EXTENSIBLE, channels, container_bits);
  // cbSize counts the bytes that follow the basic header, 40 - 18 = 22, not the size of the whole
  // structure.
  format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  format.Samples.wValidBitsPerSample = valid_bits;
  format.dwChannelMask = mask;
  format.SubFormat = subformat;
  return format;
}

// KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT, spelled out so the test does not share the
// code's constants.
const GUID pcm{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID ieee_float{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
// Differs from the PCM and float GUIDs in the first field only, so a comparison that skips that
// field can't tell them apart.
const GUID other{0x00000092, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};  // AC-3 over S/PDIF

TEST(WasapiFormatTest, SampleFormatOfMixFormats) {
  struct Case {
    const char* what;
    WAVEFORMATEXTENSIBLE format;
    std::optional<SampleFormat> expected;
  };
  // Lets plain formats share the table with extensible ones. The added fields stay zero and the
  // tag stays PCM or float, so the expected answer has to come from the tag and bit count.
  const auto as_extensible = [](WAVEFORMATEX format) {
    WAVEFORMATEXTENSIBLE wide{};
    wide.Format = format;
    return wide;
  };
  // The container decides the sample type: 24 valid bits in 32 read as I32, while packed 3-byte
  // samples match no type. The compressed row has the same sizes as the PCM 16 one, so only its
  // subformat can rule it out.
  const Case cases[] = {
      {"float 32 stereo (the usual mix format)", extensible(ieee_float, 2, 32, 32, KSAUDIO_SPEAKER_STEREO), SampleFormat::F32},
      {"PCM 16", extensible(pcm, 2, 16, 16, KSAUDIO_SPEAKER_STEREO), SampleFormat::I16},
      {"PCM 24 in 32", extensible(pcm, 2, 32, 24, KSAUDIO_SPEAKER_STEREO), SampleFormat::I32},
      {"PCM 24 packed", extensible(pcm, 2, 24, 24, KSAUDIO_SPEAKER_STEREO), std::nullopt},
      {"float 64", extensible(ieee_float, 1, 64, 64, KSAUDIO_SPEAKER_MONO), SampleFormat::F64},
      {"compressed", extensible(other, 2, 16, 16, KSAUDIO_SPEAKER_STEREO), std::nullopt},
      {"plain PCM 16", as_extensible(plain(WAVE_FORMAT_PCM, 2, 16)), SampleFormat::I16},
      {"plain PCM 8", as_extensible(plain(WAVE_FORMAT_PCM, 1, 8)), SampleFormat::U8},
      {"plain float 32", as_extensible(plain(WAVE_FORMAT_IEEE_FLOAT, 2, 32)), SampleFormat::F32},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sample_format_of(c.format.Format), c.expected) << c.what;
  }
  // An extensible tag whose extension is missing is not read past its end.
  WAVEFORMATEXTENSIBLE truncated = extensible(ieee_float, 2, 32, 32, KSAUDIO_SPEAKER_STEREO);
  // The valid float subformat is still in memory behind the header, so an F32 answer here would
  // show that the extension was read although cbSize denies it.
  truncated.Format.cbSize = 0;
  EXPECT_EQ(sample_format_of(truncated.Format), std::nullopt);
}

// The channel count decides the layout: a stream with as many channels as the mix keeps the mix's
// mask, another count gets its own usual one. The sample type comes from the requested config, not
// from the mix.
TEST(WasapiFormatTest, StreamFormatKeepsTheMixLayoutOrUsesTheUsualOne) {
  const WAVEFORMATEXTENSIBLE surround = extensible(ieee_float, 6, 32, 32, KSAUDIO_SPEAKER_5POINT1_SURROUND);

  const WAVEFORMATEXTENSIBLE same = stream_format_for(StreamConfig{6, 48000, SampleFormat::I16}, surround.Format);
  EXPECT_EQ(same.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(same.dwChannelMask, static_cast<DWORD>(KSAUDIO_SPEAKER_5POINT1_SURROUND));
  EXPECT_TRUE(IsEqualGUID(same.SubFormat, pcm));
  // 6 channels of 2 bytes make 12-byte frames, and 12 × 48000 gives the 576000 bytes per second
  // below.
  EXPECT_EQ(same.Format.nBlockAlign, 12);
  EXPECT_EQ(same.Format.nAvgBytesPerSec, 576000u);
  EXPECT_EQ(same.Samples.wValidBitsPerSample, 16);

  const WAVEFORMATEXTENSIBLE stereo = stream_format_for(StreamConfig{2, 48000, SampleFormat::F32}, surround.Format);
  EXPECT_EQ(stereo.dwChannelMask, static_cast<DWORD>(KSAUDIO_SPEAKER_STEREO));
  EXPECT_TRUE(IsEqualGUID(stereo.SubFormat, ieee_float));
  EXPECT_EQ(stereo.Format.nBlockAlign, 8);
  // Reads the built format back through the other function, so the two have to agree on tag,
  // subformat and cbSize.
  EXPECT_EQ(sample_format_of(stereo.Format), SampleFormat::F32);

  // A plain mix format has no mask of its own: its count's usual one.
  const WAVEFORMATEX plain_mono = plain(WAVE_FORMAT_PCM, 1, 16);
  EXPECT_EQ(stream_format_for(StreamConfig{1, 16000, SampleFormat::I16}, plain_mono).dwChannelMask,
            static_cast<DWORD>(KSAUDIO_SPEAKER_MONO));

  // Sample types a stream can't be opened with have to throw, not fall back to another type.
  for (const SampleFormat format : {SampleFormat::U16, SampleFormat::I8, SampleFormat::U32}) {
    EXPECT_THROW(stream_format_for(StreamConfig{2, 48000, format}, surround.Format), DeviceError);
  }
  EXPECT_THROW(stream_format_for(StreamConfig{0, 48000, SampleFormat::F32}, surround.Format), DeviceError);
}

TEST(WasapiFormatTest, FrontLeftAndRightAreTheFirstTwoChannels) {
  // Windows orders a stream's channels by its layout's speaker bits, lowest first.
  const auto first_two_speakers = [](DWORD mask) {
    std::vector<DWORD> speakers;
    for (DWORD bit = 1; bit != 0 && speakers.size() < 2; bit <<= 1) {
      if (mask & bit) speakers.push_back(bit);
    }
    return speakers;
  };
  struct Case {
    const char* what;
    WORD mix_channels;
    DWORD mix_mask;
    std::uint16_t stream_channels;
    DWORD expected_mask;
  };
  // Six speakers for six channels, so the count alone looks right, but the lowest two bits are
  // front centre and low frequency. Keeping this mask would send left and right there.
  constexpr DWORD no_front_pair = SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | SPEAKER_BACK_LEFT |
                                  SPEAKER_BACK_RIGHT | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;
  // Both 5.1 layouts have six channels and each must come back unchanged, so a fixed mask per
  // channel count would fail one of them. The last two rows have no usable front pair and fall
  // back to the usual 5.1 mask.
  const Case cases[] = {
      {"5.1 with back speakers", 6, KSAUDIO_SPEAKER_5POINT1, 6, KSAUDIO_SPEAKER_5POINT1},
      {"5.1 with side speakers", 6, KSAUDIO_SPEAKER_5POINT1_SURROUND, 6, KSAUDIO_SPEAKER_5POINT1_SURROUND},
      {"7.1", 8, KSAUDIO_SPEAKER_7POINT1_SURROUND, 8, KSAUDIO_SPEAKER_7POINT1_SURROUND},
      {"quad", 4, KSAUDIO_SPEAKER_QUAD, 4, KSAUDIO_SPEAKER_QUAD},
      {"stereo on a 5.1 mix", 6, KSAUDIO_SPEAKER_5POINT1, 2, KSAUDIO_SPEAKER_STEREO},
      {"6 channels without positions", 6, 0, 6, KSAUDIO_SPEAKER_5POINT1},
      {"6 channels without a front pair", 6, no_front_pair, 6, KSAUDIO_SPEAKER_5POINT1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const WAVEFORMATEXTENSIBLE mix = extensible(ieee_float, c.mix_channels, 32, 32, c.mix_mask);
    const WAVEFORMATEXTENSIBLE stream =
        stream_format_for(StreamConfig{c.stream_channels, 48000, SampleFormat::F32}, mix.Format);
    EXPECT_EQ(stream.dwChannelMask, c.expected_mask);
    // Checked apart from the expected mask, so a wrong mask entered in the table fails here too.
    EXPECT_EQ(first_two_speakers(stream.dwChannelMask),
              (std::vector<DWORD>{SPEAKER_FRONT_LEFT, SPEAKER_FRONT_RIGHT}));
  }
  // A mix with a front centre only keeps it for one channel.
  const WAVEFORMATEXTENSIBLE mono = extensible(ieee_float, 1, 32, 32, KSAUDIO_SPEAKER_MONO);
  // The front pair rule can't apply to a single channel, so this layout stays although it lacks
  // front left and right.
  EXPECT_EQ(stream_format_for(StreamConfig{1, 48000, SampleFormat::F32}, mono.Format).dwChannelMask,
            static_cast<DWORD>(KSAUDIO_SPEAKER_MONO));
}

}  // namespace
}  // namespace vorna::audio::backend::wasapi
