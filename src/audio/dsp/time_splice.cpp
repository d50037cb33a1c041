#include "audio/dsp/time_splice.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vorna::audio {
namespace {

constexpr std::size_t search_half_width = 120;  // 2.5 ms either way
constexpr std::size_t max_amount = 600;

// The lag in [low, high] where s[lag..lag+window) looks most like s[0..window).
std::size_t best_lag(std::span<const float> s, std::size_t low, std::size_t high) {
  double head_energy = 0.0;
  for (std::size_t i = 0; i < splice_window; ++i) head_energy += static_cast<double>(s[i]) * s[i];
  std::size_t best = low;
  double best_score = -2.0;
  for (std::size_t lag = low; lag <= high; ++lag) {
    double dot = 0.0, energy = 0.0;
    for (std::size_t i = 0; i < splice_window; ++i) {
      dot += static_cast<double>(s[i]) * s[lag + i];
      energy += static_cast<double>(s[lag + i]) * s[lag + i];
    }
    const double score = dot / std::sqrt(head_energy * energy + 1e-12);
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

float fade_in(std::size_t i) { return (static_cast<float>(i) + 0.5f) / static_cast<float>(splice_window); }

}  // namespace

std::size_t shorten_front(PcmFifo& pcm, std::size_t amount) {
  amount = std::clamp(amount, search_half_width + 1, max_amount);
  if (pcm.size() < amount + search_half_width + splice_window) return 0;
  const std::span<float> s = pcm.samples();
  const std::size_t lag = best_lag(s, amount - search_half_width, amount + search_half_width);
  // The window before the seam fades out while the matched window after it fades in; what
  // lies between is dropped.
  for (std::size_t i = 0; i < splice_window; ++i) {
    const float w = fade_in(i);
    s[lag + i] = s[i] * (1.0f - w) + s[lag + i] * w;
  }
  pcm.drop_front(lag);
  return lag;
}

std::size_t lengthen_front(PcmFifo& pcm, std::size_t amount) {
  amount = std::clamp(amount, search_half_width + 1, max_amount);
  if (pcm.size() < amount + search_half_width + splice_window) return 0;
  const std::span<const float> s = pcm.samples();
  const std::size_t lag = best_lag(s, amount - search_half_width, amount + search_half_width);
  if (pcm.room() < lag) return 0;
  // Play s[0..lag) and then s[0..) again, entering the repeat through a crossfade from the
  // matched window at lag.
  std::array<float, splice_window> seam{};
  for (std::size_t i = 0; i < splice_window; ++i) {
    const float w = fade_in(i);
    seam[i] = s[lag + i] * (1.0f - w) + s[i] * w;
  }
  std::array<float, 720> head{};  // max_amount + search_half_width
  const std::size_t copy = std::min(lag, head.size());
  std::copy_n(s.begin(), copy, head.begin());
  const std::span<float> front = pcm.front_space(copy);
  std::copy_n(head.begin(), copy, front.begin());
  std::copy(seam.begin(), seam.end(), pcm.samples().begin() + static_cast<std::ptrdiff_t>(copy));
  return copy;
}

}  // namespace vorna::audio
