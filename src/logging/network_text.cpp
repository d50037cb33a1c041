#include "logging/network_text.h"

#include "base/utf8.h"

namespace vorna::logging {

std::string escape_network_text(std::string_view raw) {
  const std::string text = base::valid_utf8(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = base::utf8_sequence_length(text, i);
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
