#include "json/decoder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "json/float_format.h"

namespace vorna::json::detail {
namespace {

// One value event of the parser, before we know what it is for.
struct Token {
  enum class Type { null, boolean, negative, non_negative, floating, string, array, object };
  Type type;
  bool boolean = false;
  std::int64_t negative = 0;  // a lone "-0" arrives here as 0
  std::uint64_t non_negative = 0;
  double floating = 0;
  std::string* string = nullptr;

  bool is_container() const { return type == Type::array || type == Type::object; }
};

// A string as our messages quote it: in double quotes, with \0 \t \r \n \\ \" and other
// control characters (\u{1b}) escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The parser has checked the UTF-8 already, so the lead byte gives the length.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    switch (code) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
          char escape[16];
          std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(code));
          out += escape;
        } else {
          out.append(text, i, length);
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

// How a value that doesn't fit is named in messages.
std::string unexpected(const Token& token) {
  using Type = Token::Type;
  switch (token.type) {
    case Type::null: return "null";
    case Type::boolean: return token.boolean ? "boolean `true`" : "boolean `false`";
    case Type::negative:
      if (token.negative == 0) return "floating point `-0.0`";
      return "integer `" + std::to_string(token.negative) + "`";
    case Type::non_negative: return "integer `" + std::to_string(token.non_negative) + "`";
    case Type::floating:
      // Only a number beyond the double range is infinite here (NaN has no JSON form).
      if (std::isinf(token.floating)) return token.floating > 0 ? "floating point `inf`" : "floating point `-inf`";
      return "floating point `" + format_f64(token.floating) + "`";
    case Type::string: return "string " + debug_quoted(*token.string);
    case Type::array: return "sequence";
    case Type::object: return "map";
  }
  return "value";
}

std::string_view expected(FieldKind kind) {
  switch (kind) {
    case FieldKind::f32: return "f32";
    case FieldKind::u32: return "u32";
    case FieldKind::boolean: return "a boolean";
    case FieldKind::string: return "a string";
    case FieldKind::u32_array: return "a sequence";
  }
  return "a value";
}

std::string invalid_type(const Token& token, std::string_view what) {
  return "invalid type: " + unexpected(token) + ", expected " + std::string(what);
}

// Rounds to the nearest float like an IEEE conversion; beyond the range that is infinity.
float narrow(double value) {
  // FLT_MAX plus half an ulp: from here on, round-to-nearest gives infinity.
  constexpr double overflow = 0x1.ffffffp127;
  if (value >= overflow) return std::numeric_limits<float>::infinity();
  if (value <= -overflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

std::optional<float> as_f32(const Token& token) {
  switch (token.type) {
    case Token::Type::non_negative: return static_cast<float>(token.non_negative);
    case Token::Type::negative: return token.negative == 0 ? -0.0f : static_cast<float>(token.negative);
    case Token::Type::floating: return narrow(token.floating);
    default: return std::nullopt;
  }
}

// Either the number or the message saying why it isn't a u32.
std::variant<std::uint32_t, std::string> as_u32(const Token& token) {
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  if (token.type == Token::Type::non_negative) {
    if (token.non_negative <= max) return static_cast<std::uint32_t>(token.non_negative);
    return "invalid value: " + unexpected(token) + ", expected u32";
  }
  if (token.type == Token::Type::negative && token.negative != 0) {
    return "invalid value: " + unexpected(token) + ", expected u32";
  }
  return invalid_type(token, "u32");
}

// The parser refuses a number beyond the double range ("1e400") as a syntax error. We read it as
// the infinity it rounds to, so it meets the same rules as any other value too large for its
// field (a gain is clamped, a position refused as non-finite, an integer field refuses it).
// Such numbers are found before parsing and blanked out of a copy of the text ("0" and spaces,
// so every later position stays where it was); the reader is told which numbers they were, by
// their place among the text's numbers, and with which sign.
struct BlankedNumbers {
  std::string text;                      // empty when the original text can be parsed as it is
  std::map<std::size_t, bool> negative;  // number index -> sign of its infinity
};

// Whether `token` is a JSON number that a double can't hold.
bool overflows_double(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
    return i - start;
  };
  if (i < token.size() && token[i] == '-') ++i;
  const std::size_t int_start = i;
  const std::size_t int_digits = digits();
  if (int_digits == 0 || (int_digits > 1 && token[int_start] == '0')) return false;
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  if (i != token.size()) return false;
  const std::string terminated(token);
  return std::isinf(std::strtod(terminated.c_str(), nullptr));
}

BlankedNumbers blank_overflowing_numbers(std::string_view text) {
  BlankedNumbers out;
  std::size_t number_index = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {  // skip the string, escapes included
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    const std::size_t end = text.find_first_not_of("0123456789+-.eE", i);
    const std::string_view token = text.substr(i, end == std::string_view::npos ? text.npos : end - i);
    if (overflows_double(token)) {
      if (out.text.empty()) out.text = std::string(text);
      out.text.replace(i, token.size(), "0" + std::string(token.size() - 1, ' '));
      out.negative[number_index] = token.front() == '-';
    }
    ++number_index;
    i += token.size();
  }
  return out;
}

// Follows the parser's events and fills one slot per field; stops at the first error, as
// the text is read, so what is reported is what comes first in the text.
class RecordReader {
 public:
  using json = nlohmann::json;

  RecordReader(std::string_view record, std::span<const FieldSpec> fields,
               const std::map<std::size_t, bool>& infinite_numbers)
      : record_(record),
        fields_(fields),
        infinite_numbers_(infinite_numbers),
        values_(fields.size()),
        seen_(fields.size(), false) {}

  bool null() { return value({Token::Type::null}); }
  bool boolean(bool v) { return value({.type = Token::Type::boolean, .boolean = v}); }
  bool number_integer(json::number_integer_t v) {
    return number({.type = Token::Type::negative, .negative = v});
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return number({.type = Token::Type::non_negative, .non_negative = v});
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    return number({.type = Token::Type::floating, .floating = v});
  }
  bool string(json::string_t& v) { return value({.type = Token::Type::string, .string = &v}); }
  bool binary(json::binary_t&) { return true; }  // JSON text has no binary values
  bool start_object(std::size_t) { return value({Token::Type::object}); }
  bool start_array(std::size_t) { return value({Token::Type::array}); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool key(json::string_t& name);
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_.emplace(DecodeError::Kind::syntax, error.what());
    return false;
  }

  const std::optional<DecodeError>& error() const { return error_; }
  std::vector<std::optional<FieldValue>> take_values() { return std::move(values_); }

 private:
  enum class Form { none, object, array };

  bool value(const Token& token);
  // A number, or in its place the infinity blanked out of the text.
  bool number(const Token& token) {
    const auto infinite = infinite_numbers_.find(numbers_seen_++);
    if (infinite == infinite_numbers_.end()) return value(token);
    constexpr double infinity = std::numeric_limits<double>::infinity();
    return value({.type = Token::Type::floating, .floating = infinite->second ? -infinity : infinity});
  }
  bool field_value(std::size_t index, std::string path, const Token& token);
  bool list_element(const Token& token);
  bool end();

  bool fail(const std::string& path, const std::string& message) {
    error_.emplace(DecodeError::Kind::data, path.empty() ? message : path + ": " + message);
    return false;
  }

  std::string_view record_;
  std::span<const FieldSpec> fields_;
  const std::map<std::size_t, bool>& infinite_numbers_;
  std::size_t numbers_seen_ = 0;
  std::vector<std::optional<FieldValue>> values_;
  std::vector<bool> seen_;
  std::optional<DecodeError> error_;

  Form form_ = Form::none;
  int skip_depth_ = 0;          // > 0 while inside a container nobody asked for
  bool skip_next_ = false;      // object form: the next value belongs to an unknown member
  std::size_t pending_ = 0;     // object form: the field whose value comes next
  std::string pending_key_;     // ... and its name as written, for error positions
  std::size_t element_count_ = 0;  // array form: elements seen so far

  bool in_list_ = false;  // inside the array value of a u32-array field
  std::size_t list_field_ = 0;
  std::string list_path_;
  std::vector<std::uint32_t> list_;
};

bool RecordReader::key(json::string_t& name) {
  if (skip_depth_ > 0) return true;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const FieldSpec& field = fields_[i];
    if (name != field.name && (field.alias.empty() || name != field.alias)) continue;
    if (seen_[i]) return fail("", "duplicate field `" + std::string(field.name) + "`");
    seen_[i] = true;
    pending_ = i;
    pending_key_ = name;
    return true;
  }
  skip_next_ = true;
  return true;
}

bool RecordReader::value(const Token& token) {
  if (skip_depth_ > 0) {
    if (token.is_container()) ++skip_depth_;
    return true;
  }
  if (form_ == Form::none) {
    if (token.type == Token::Type::object) {
      form_ = Form::object;
      return true;
    }
    if (token.type == Token::Type::array) {
      form_ = Form::array;
      return true;
    }
    return fail("", invalid_type(token, "struct " + std::string(record_)));
  }
  if (in_list_) return list_element(token);

  if (form_ == Form::object) {
    if (skip_next_) {
      skip_next_ = false;
      if (token.is_container()) skip_depth_ = 1;
      return true;
    }
    return field_value(pending_, pending_key_, token);
  }
  const std::size_t index = element_count_++;
  if (index >= fields_.size()) {
    // Too many elements: counted here, refused when the array closes.
    if (token.is_container()) skip_depth_ = 1;
    return true;
  }
  return field_value(index, "[" + std::to_string(index) + "]", token);
}

bool RecordReader::field_value(std::size_t index, std::string path, const Token& token) {
  const FieldSpec& field = fields_[index];
  if (token.type == Token::Type::null && !field.required) return true;
  switch (field.kind) {
    case FieldKind::f32:
      if (auto number = as_f32(token)) {
        values_[index] = *number;
        return true;
      }
      break;
    case FieldKind::u32: {
      auto number = as_u32(token);
      if (auto* message = std::get_if<std::string>(&number)) return fail(path, *message);
      values_[index] = std::get<std::uint32_t>(number);
      return true;
    }
    case FieldKind::boolean:
      if (token.type == Token::Type::boolean) {
        values_[index] = token.boolean;
        return true;
      }
      break;
    case FieldKind::string:
      if (token.type == Token::Type::string) {
        values_[index] = std::move(*token.string);
        return true;
      }
      break;
    case FieldKind::u32_array:
      if (token.type == Token::Type::array) {
        in_list_ = true;
        list_field_ = index;
        list_path_ = std::move(path);
        list_.clear();
        return true;
      }
      break;
  }
  return fail(path, invalid_type(token, expected(field.kind)));
}

bool RecordReader::list_element(const Token& token) {
  const std::string path = list_path_ + "[" + std::to_string(list_.size()) + "]";
  auto number = as_u32(token);
  if (auto* message = std::get_if<std::string>(&number)) return fail(path, *message);
  list_.push_back(std::get<std::uint32_t>(number));
  return true;
}

bool RecordReader::end() {
  if (skip_depth_ > 0) {
    --skip_depth_;
    return true;
  }
  if (in_list_) {
    in_list_ = false;
    values_[list_field_] = std::move(list_);
    list_ = {};
    return true;
  }
  if (form_ == Form::object) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (!seen_[i] && fields_[i].required) {
        return fail("", "missing field `" + std::string(fields_[i].name) + "`");
      }
    }
  } else if (element_count_ != fields_.size()) {
    const std::size_t n = fields_.size();
    return fail("", "invalid length " + std::to_string(element_count_) + ", expected struct " +
                        std::string(record_) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
  }
  return true;
}

}  // namespace

std::vector<std::optional<FieldValue>> decode_fields(std::string_view text, std::string_view record_name,
                                                     std::span<const FieldSpec> fields) {
  // The parser would skip a byte order mark silently; JSON text never starts with one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    throw DecodeError(DecodeError::Kind::syntax, "expected value at line 1 column 1");
  }
  const BlankedNumbers blanked = blank_overflowing_numbers(text);
  const std::string_view parsed = blanked.text.empty() ? text : std::string_view(blanked.text);
  RecordReader reader(record_name, fields, blanked.negative);
  nlohmann::json::sax_parse(parsed.data(), parsed.data() + parsed.size(), &reader);
  if (reader.error()) throw *reader.error();
  return reader.take_values();
}

}  // namespace vorna::json::detail
