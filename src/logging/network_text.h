#pragma once
// Text that came from the network (a Mumble server's welcome, names, chat, refusals), made safe
// to put in a log line: the launcher reads our log line by line, so a peer must not be able to
// end a line and forge the next one. Line breaks, tabs and other control characters (C0, DEL,
// C1) and the Unicode line and paragraph separators are written as escapes ("\n", "\r", "\t",
// "\u{1b}", "\u{2028}"); bytes that aren't UTF-8 become U+FFFD. Everything else is kept as sent.
// A peer must not be able to write lines of megabytes either: only the first 256 characters
// are shown, followed by "…" when there were more (the cut never splits a character).
//
//   log.info(texts::server_sync, session, logging::network_text(sync.welcome_text()));

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorna::logging {

struct NetworkText {
  std::string_view text;
};

inline NetworkText network_text(std::string_view text) { return NetworkText{text}; }

inline constexpr std::size_t network_text_max_chars = 256;

// The escaped and cut form, as the formatter below writes it.
std::string escape_network_text(std::string_view text);

}  // namespace vorna::logging

template <>
struct fmt::formatter<vorna::logging::NetworkText> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const vorna::logging::NetworkText& value, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(vorna::logging::escape_network_text(value.text), context);
  }
};
