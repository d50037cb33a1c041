/*
 * Builds a random sibling name for a target file and recognises such names later by length, stem,
 * dot, digits and ending. The format string in the one function and the checks in the other spell
 * out the same pattern, so they have to change together.
 */
#include "persist/temporary_name.h"

#include <cstdio>
#include <random>

namespace vorna::persist {
namespace {

constexpr std::size_t suffix_digits = 16;

}  // namespace

std::filesystem::path temporary_name(const std::filesystem::path& target) {
  // Each thread seeds its own generator once, so concurrent calls share no state and need no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random()));
  std::filesystem::path temp = target;
  temp += suffix;
  return temp;
}

bool is_temporary_name(const std::filesystem::path& name, const std::filesystem::path& target_name) {
  // Compared in the system's own characters (UTF-16 on Windows), so no name can fail to convert.
  const auto& text = name.native();
  const auto& stem = target_name.native();
  const std::filesystem::path::string_type tail = std::filesystem::path(".tmp").native();
  // Settling the length first keeps the indexing below in range: for voice.json it is 10 + 1 + 16
  // + 4 = 31 characters.
  if (text.size() != stem.size() + 1 + suffix_digits + tail.size()) return false;
  if (text.compare(0, stem.size(), stem) != 0 || text[stem.size()] != '.') return false;
  for (std::size_t i = stem.size() + 1; i < stem.size() + 1 + suffix_digits; ++i) {
    const auto c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace vorna::persist
