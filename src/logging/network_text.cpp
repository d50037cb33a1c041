/*
 * Walks the text one UTF-8 sequence at a time and copies, escapes or replaces it, until the text
 * or the character limit ends.
 */
#include "logging/network_text.h"

#include <algorithm>

#include "base/utf8.h"

namespace vorna::logging {

std::string escape_network_text(std::string_view text) {
  constexpr std::string_view replacement = "\uFFFD";
  std::string out;
  out.reserve(std::min(text.size(), network_text_max_chars));
  std::size_t chars = 0;
  // chars counts characters of the input: an escape or a bad byte is one, so the result can be
  // longer than the limit.
  for (std::size_t i = 0; i < text.size(); ++chars) {
    // Tested only while input is left, so a text of exactly 256 characters gets no "…".
    if (chars == network_text_max_chars) {
      out += "…";
      break;
    }
    const std::size_t length = base::utf8_sequence_length(text, i);
    if (length == 0) {  // not UTF-8: this byte alone becomes U+FFFD
      out += replacement;
      ++i;
      continue;
    }
    const std::string_view sequence(text.data() + i, length);
    i += length;
    char32_t code = 0;
    if (length == 1) {
      code = static_cast<unsigned char>(sequence[0]);
    } else if (length == 2) {
      code = (static_cast<unsigned char>(sequence[0]) & 0x1F) << 6 | (static_cast<unsigned char>(sequence[1]) & 0x3F);
    } else if (sequence == "\u2028" || sequence == "\u2029") {
      code = sequence == "\u2028" ? 0x2028 : 0x2029;
    } else {
      out += sequence;
      continue;
    }
    if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
    } else {
      out += sequence;
    }
  }
  return out;
}

}  // namespace vorna::logging
