#pragma once
// UTF-8 checks for text that arrives from elsewhere (a Mumble server's names and messages):
// what we store, answer as JSON or log must be valid UTF-8, whatever the peer sent.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorna::base {

// Length of the UTF-8 sequence starting at text[i], or 0 when it is malformed (bad lead byte,
// missing continuation, overlong form, surrogate, beyond U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The text with every byte that starts no valid sequence replaced by U+FFFD; valid text comes
// back unchanged.
std::string valid_utf8(std::string_view text);

// valid_utf8(text) cut to at most max_bytes bytes, always between two characters. It reads
// only as much of text as it keeps, so a text of megabytes costs what a short one does.
std::string valid_utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace vorna::base
