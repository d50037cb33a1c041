#pragma once
// UTF-8 to the wide text of Mumble Link's fields (UTF-16 or UTF-32 code units), cut to a number
// of code units. A cut never splits a UTF-16 surrogate pair: a character that doesn't fit whole
// is left out. Malformed UTF-8 becomes U+FFFD, one per maximal ill-formed subsequence.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace vorna::shared_blocks {

// Defined for char16_t and char32_t.
template <class Unit>
std::basic_string<Unit> to_link_text(std::string_view utf8, std::size_t max_units);

// Fills a fixed text field: at most N - 1 code units, then zeros up to the end of the field, so
// the text is terminated and no tail of an earlier, longer text survives.
template <class Unit, std::size_t N>
void write_link_text(std::array<Unit, N>& field, std::string_view utf8) {
  static_assert(N > 0);
  const auto text = to_link_text<Unit>(utf8, N - 1);
  std::fill(std::copy(text.begin(), text.end(), field.begin()), field.end(), Unit{0});
}

}  // namespace vorna::shared_blocks
