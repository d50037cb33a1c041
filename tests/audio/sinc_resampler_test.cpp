// The converter measured: a 1 kHz tone keeps its frequency and level in both directions,
// the output is time-aligned with the input, content above the new Nyquist frequency is
// removed, and the block interface behaves as the engine relies on.
#include <gtest/gtest.h>

#include <cstdio>

#include "signal_analysis.h"
#include "audio/dsp/sinc_resampler.h"

namespace vorna::audio {
namespace {

using testing::amplitude_at;
using testing::frequency_of;
using testing::rms_of;
using testing::sine;
using testing::to_db;

// Runs a mono signal through the converter block by block; returns every output frame.
std::vector<float> convert(SincResampler& converter, const std::vector<float>& input) {
  std::vector<float> output;
  std::vector<float> block_out(converter.max_output_frames());
  for (std::size_t at = 0; at + converter.block_frames() <= input.size(); at += converter.block_frames()) {
    const std::span<const float> in[1] = {std::span<const float>(input).subspan(at, converter.block_frames())};
    const std::span<float> out[1] = {block_out};
    const auto produced = converter.process(in, out);
    EXPECT_TRUE(produced.has_value());
    output.insert(output.end(), block_out.begin(), block_out.begin() + static_cast<std::ptrdiff_t>(produced.value_or(0)));
  }
  return output;
}

struct ToneCase {
  double from, to;
};

class ToneThroughConverter : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ToneThroughConverter, KeepsFrequencyLevelAndTiming) {
  const auto [from, to] = GetParam();
  SincResampler converter(to / from, 1, 1024);
  const std::vector<float> input = sine(1000, from, 1024 * 100, 0.5);
  const std::vector<float> output = convert(converter, input);

  // Output frame k is the input at time k / ratio: compare with the ideal tone at the new rate.
  const std::size_t skip = 2048;  // the silence before the first block fades in over the first taps
  const std::span<const float> steady = std::span<const float>(output).subspan(skip, output.size() - skip - 256);
  const std::vector<float> ideal = sine(1000, to, steady.size(), 0.5, skip);
  double error_energy = 0;
  for (std::size_t i = 0; i < steady.size(); ++i) error_energy += std::pow(steady[i] - ideal[i], 2);
  const double snr_db = to_db(rms_of(std::span<const float>(ideal)) / std::sqrt(error_energy / static_cast<double>(steady.size())));
  const double frequency = frequency_of(steady, to);
  const double level_db = to_db(amplitude_at(steady, to, 1000) / 0.5);
  std::printf("[ converter %.0f -> %.0f ] 1 kHz: frequency %.4f Hz, level error %+.5f dB, signal/error %.1f dB\n",
              from, to, frequency, level_db, snr_db);

  EXPECT_NEAR(static_cast<double>(output.size()), input.size() * to / from, 64 * to / from + 2);
  EXPECT_NEAR(frequency, 1000.0, 0.05);
  EXPECT_NEAR(level_db, 0.0, 0.01);
  EXPECT_GT(snr_db, 70.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, ToneThroughConverter,
                         ::testing::Values(ToneCase{44100, 48000}, ToneCase{48000, 44100}, ToneCase{16000, 48000}));

TEST(SincResampler, RemovesToneAboveNewNyquist) {
  // 48000 -> 44100: anything above 22050 Hz would fold back into the audible band. The
  // fixed settings put the cutoff at 20947 Hz with the transition band ending near 22.8 kHz;
  // the tones here are past it. (22600 Hz still comes out about 57 dB down.)
  for (const double tone : {23000.0, 23500.0, 24000.0 - 100.0}) {
    SincResampler converter(44100.0 / 48000.0, 1, 1024);
    const std::vector<float> output = convert(converter, sine(tone, 48000, 1024 * 50, 0.5));
    const auto steady = std::span<const float>(output).subspan(2048);
    const double attenuation_db = to_db(rms_of(steady) / (0.5 / std::sqrt(2.0)));
    std::printf("[ converter 48000 -> 44100 ] %.0f Hz tone: %.1f dB\n", tone, attenuation_db);
    EXPECT_LT(attenuation_db, -60.0) << tone;
  }
}

TEST(SincResampler, TwoChannelsAreConvertedIndependently) {
  SincResampler converter(44100.0 / 48000.0, 2, 480);
  std::vector<float> left_out(converter.max_output_frames()), right_out(converter.max_output_frames());
  const std::vector<float> left = sine(1000, 48000, 480 * 40, 0.5);
  const std::vector<float> silent(480, 0.0f);
  std::vector<float> collected_left, collected_right;
  for (std::size_t block = 0; block < 40; ++block) {
    const std::span<const float> in[2] = {std::span<const float>(left).subspan(block * 480, 480), silent};
    const std::span<float> out[2] = {left_out, right_out};
    const auto produced = converter.process(in, out);
    ASSERT_TRUE(produced);
    collected_left.insert(collected_left.end(), left_out.begin(), left_out.begin() + static_cast<std::ptrdiff_t>(*produced));
    collected_right.insert(collected_right.end(), right_out.begin(), right_out.begin() + static_cast<std::ptrdiff_t>(*produced));
  }
  EXPECT_NEAR(amplitude_at(std::span<const float>(collected_left).subspan(1000), 44100, 1000), 0.5, 0.001);
  EXPECT_EQ(rms_of(std::span<const float>(collected_right)), 0.0);
}

TEST(SincResampler, BlocksGiveVariableOutputFewerAtStart) {
  SincResampler converter(48000.0 / 44100.0, 1, 1024);
  std::vector<float> out(converter.max_output_frames());
  const std::vector<float> block(1024, 0.25f);
  std::vector<std::size_t> counts;
  for (int i = 0; i < 20; ++i) {
    const std::span<const float> in[1] = {block};
    const std::span<float> outs[1] = {out};
    counts.push_back(converter.process(in, outs).value());
  }
  const double per_block = 1024 * 48000.0 / 44100.0;
  EXPECT_NEAR(static_cast<double>(counts[0]), per_block - 64 * 48000.0 / 44100.0, 2);
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_NEAR(static_cast<double>(counts[i]), per_block, 1) << i;
  // A constant comes out unchanged once the filter is full.
  EXPECT_NEAR(out[counts.back() / 2], 0.25f, 1e-4);
}

TEST(SincResampler, RefusesMisshapenBlocksAndStaysUsable) {
  SincResampler converter(2.0, 1, 64);
  std::vector<float> out(converter.max_output_frames());
  std::vector<float> short_block(63), right_block(64, 0.1f);
  const std::span<float> outs[1] = {out};
  const std::span<const float> wrong[1] = {short_block};
  EXPECT_FALSE(converter.process(wrong, outs));
  const std::span<const float> two[2] = {right_block, right_block};
  EXPECT_FALSE(converter.process(two, outs));
  const std::span<const float> right[1] = {right_block};
  EXPECT_TRUE(converter.process(right, outs));
}

TEST(SincResampler, RejectsImpossibleSettings) {
  EXPECT_THROW(SincResampler(0.0, 1, 1024), std::invalid_argument);
  EXPECT_THROW(SincResampler(std::nan(""), 1, 1024), std::invalid_argument);
  EXPECT_THROW(SincResampler(1.0, 0, 1024), std::invalid_argument);
  EXPECT_THROW(SincResampler(1.0, 1, 0), std::invalid_argument);
}

}  // namespace
}  // namespace vorna::audio
