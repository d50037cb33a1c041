#pragma once
// Writes JSON text member by member, in the order the caller gives them.
//
//   Writer w;                                  // compact: {"a":1,"b":null}
//   w.begin_object().member("a", 1u).member("b", std::optional<float>{}).end_object();
//   std::string text = std::move(w).text();
//
// Values: strings (UTF-8 kept as is, escaped as JSON requires), bool, integers, 32-bit and
// 64-bit floats in their shortest round-trip form ("4.0", "0.1", "1e-7"; NaN and infinity
// become null), std::optional (absent = null), std::nullopt/nullptr (null), containers
// (std::vector and the like as arrays, maps with string keys as objects in their iteration
// order), and nested objects and arrays opened with begin_object()/begin_array().
//
// Style::pretty is the layout of our settings file: two-space indentation, one member per
// line, ": " after keys, no newline at the end.
//
// A string that isn't valid UTF-8 can't be written as JSON: it throws WriteError, the
// encoder failure callers report.

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vorna::json {

class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Writer {
 public:
  enum class Style { compact, pretty };

  explicit Writer(Style style = Style::compact) : style_(style) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();

  // Inside an object: the next value's name.
  Writer& key(std::string_view name);

  Writer& null();
  Writer& boolean(bool value);
  Writer& number(std::uint64_t value);
  Writer& number(std::int64_t value);
  Writer& number(float value);
  Writer& number(double value);
  Writer& string(std::string_view value);

  // Any supported value, chosen by its C++ type.
  template <class T>
  Writer& value(const T& v);

  template <class T>
  Writer& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  const std::string& text() const& { return out_; }
  std::string text() && { return std::move(out_); }

 private:
  struct Level {
    bool is_array;
    bool empty = true;
  };

  void before_value();
  void new_line();

  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept StringKeyedMap = requires(const T& map) {
  typename T::mapped_type;
  { map.begin()->first } -> std::convertible_to<std::string_view>;
};

template <class T>
concept Sequence = !std::is_convertible_v<const T&, std::string_view> && !StringKeyedMap<T> &&
                   requires(const T& sequence) { sequence.begin() != sequence.end(); };
}  // namespace detail

template <class T>
Writer& Writer::value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return boolean(v);
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return number(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return number(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return number(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
    return null();
  } else if constexpr (detail::is_optional<T>::value) {
    return v ? value(*v) : null();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return string(v);
  } else if constexpr (detail::StringKeyedMap<T>) {
    begin_object();
    for (const auto& [name, item] : v) member(name, item);
    return end_object();
  } else if constexpr (detail::Sequence<T>) {
    begin_array();
    for (const auto& item : v) value(item);
    return end_array();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this type");
  }
}

}  // namespace vorna::json
