#pragma once
// Shortening or lengthening decoded speech by about one frame without a click, so that the
// jitter buffer can shed a backlog or bridge a small shortfall without losing or inventing
// whole words. The cut (or the repeat) is placed where the waveform after the seam best
// matches the one before it, searched over a few milliseconds (a pitch period or more), and
// the seam is crossfaded: a steady vowel or tone keeps its phase. Bounded work: one search of
// at most 241 lags over a 5 ms window.

#include <cstddef>

#include "audio/dsp/pcm_fifo.h"

namespace vorna::audio {

inline constexpr std::size_t splice_window = 240;  // 5 ms matched and crossfaded

// Removes about `amount` samples (121..600, within +-120) from the front of
// pcm, right after its first `splice_window` samples' seam. Needs pcm.size() >=
// amount + 120 + splice_window; returns the samples removed (0 when there is not enough).
std::size_t shorten_front(PcmFifo& pcm, std::size_t amount);

// Inserts about `amount` samples (121..600, within +-120) at the front by repeating a matched
// stretch. Needs pcm.size() >= amount + 120 + splice_window and room for the insertion;
// returns the samples inserted (0 when there is not enough).
std::size_t lengthen_front(PcmFifo& pcm, std::size_t amount);

}  // namespace vorna::audio
