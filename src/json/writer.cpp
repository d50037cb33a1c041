/*
 * Builds JSON text by appending to one string, with a stack of open containers deciding commas and
 * indentation. Values pass through before_value(), which writes the separator an array element
 * needs. In an object key() writes it instead and sets after_key_, so the value that follows adds
 * none. Correct nesting is the caller's duty, checked by assert.
 */
#include "json/writer.h"

#include <cassert>
#include <cmath>
#include <cstddef>

#include "base/utf8.h"
#include "json/float_format.h"

namespace vorna::json {
namespace {

// May throw with the opening quote and part of the text already in `out`, so callers pass a
// scratch string.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = base::utf8_sequence_length(text, i);
      if (length == 0) throw WriteError("invalid UTF-8 in a string value");
      out.append(text, i, length);
      i += length;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace

// Indents by the levels open at the time of the call, so push and pop order decides the column.
void Writer::new_line() {
  out_.push_back('\n');
  out_.append(2 * levels_.size(), ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  assert(level.is_array && "an object member needs key() first");
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (style_ == Style::pretty) new_line();
}

Writer& Writer::key(std::string_view name) {
  assert(!levels_.empty() && !levels_.back().is_array && !after_key_);
  // Escaped before anything else changes, so a WriteError leaves no stray comma behind.
  std::string quoted;
  append_escaped(quoted, name);
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (style_ == Style::pretty) new_line();
  out_ += quoted;
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed after before_value(), which must mark the parent level as used, not the new one.
  levels_.push_back({false});
  return *this;
}

Writer& Writer::end_object() {
  assert(!levels_.empty() && !levels_.back().is_array && !after_key_);
  // Read before the pop discards it; an empty object stays {} in pretty style too. Popping before
  // new_line() lines the brace up with its parent.
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::pretty && !empty) new_line();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  levels_.push_back({true});
  return *this;
}

Writer& Writer::end_array() {
  assert(!levels_.empty() && levels_.back().is_array);
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::pretty && !empty) new_line();
  out_.push_back(']');
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::number(float value) {
  // Must come before before_value(): null() calls it itself, and a second call in an array would
  // write two commas.
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += format_f32(value);
  return *this;
}

// Kept apart from the float overload because the shortest digits depend on the width: 0.1f prints
// 0.1, but widened to double 0.10000000149011612.
Writer& Writer::number(double value) {
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += format_f64(value);
  return *this;
}

Writer& Writer::string(std::string_view value) {
  // Escape into a scratch copy first so a WriteError leaves the text as it was.
  std::string quoted;
  quoted.reserve(value.size() + 2);
  append_escaped(quoted, value);
  before_value();
  out_ += quoted;
  return *this;
}

}  // namespace vorna::json
