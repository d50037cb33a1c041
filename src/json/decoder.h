#pragma once
// Declarative, typed decoding of a JSON record.
//
//   struct Pos { float x; std::optional<std::string> cell_id; };
//   constexpr auto pos_schema = make_schema("Pos", field("x", &Pos::x),
//                                           field("cell_id", &Pos::cell_id, "cellId"));
//   Pos pos = decode_record(text, pos_schema);   // throws DecodeError
//
// A record is accepted as a JSON object (unknown members ignored, optional members absent
// or null) or as a JSON array holding every field in declared order. A member given twice,
// under its name or its alias, is refused. The field's C++ type says its kind:
// float (any JSON number; beyond the float range, even beyond the double range, it becomes
// infinite), std::uint32_t, bool, std::string, std::vector<std::uint32_t>; wrapped in
// std::optional it may be absent or null.
//
// Error texts are the ones our API has always answered with, e.g.
//   missing field `x`
//   duplicate field `cell_id`
//   x: invalid type: string "a", expected f32
//   formids[0]: invalid value: integer `-1`, expected u32
//   invalid length 3, expected struct PosBody with 6 elements
// A value's position is put in front ("x: ", "formids[0]: ", "[2]: " for the array form).
// Text that isn't JSON (including trailing text, invalid UTF-8 and a byte order mark)
// is a DecodeError of kind syntax carrying the parser's message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorna::json {

class DecodeError : public std::runtime_error {
 public:
  enum class Kind { syntax, data };

  DecodeError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

enum class FieldKind { f32, u32, boolean, string, u32_array };

struct FieldSpec {
  std::string_view name;
  std::string_view alias;  // a second accepted member name; empty when there is none
  FieldKind kind;
  bool required;
};

using FieldValue = std::variant<float, std::uint32_t, bool, std::string, std::vector<std::uint32_t>>;

namespace detail {

template <class T>
struct FieldType;
template <>
struct FieldType<float> {
  static constexpr FieldKind kind = FieldKind::f32;
  static constexpr bool required = true;
  using value_type = float;
};
template <>
struct FieldType<std::uint32_t> {
  static constexpr FieldKind kind = FieldKind::u32;
  static constexpr bool required = true;
  using value_type = std::uint32_t;
};
template <>
struct FieldType<bool> {
  static constexpr FieldKind kind = FieldKind::boolean;
  static constexpr bool required = true;
  using value_type = bool;
};
template <>
struct FieldType<std::string> {
  static constexpr FieldKind kind = FieldKind::string;
  static constexpr bool required = true;
  using value_type = std::string;
};
template <>
struct FieldType<std::vector<std::uint32_t>> {
  static constexpr FieldKind kind = FieldKind::u32_array;
  static constexpr bool required = true;
  using value_type = std::vector<std::uint32_t>;
};
template <class T>
struct FieldType<std::optional<T>> : FieldType<T> {
  static constexpr bool required = false;
};

// The untyped core: one slot per field, empty when the field was absent or null.
std::vector<std::optional<FieldValue>> decode_fields(std::string_view text, std::string_view record_name,
                                                     std::span<const FieldSpec> fields);

}  // namespace detail

template <class Record>
using MemberPointer =
    std::variant<float Record::*, std::optional<float> Record::*, std::uint32_t Record::*,
                 std::optional<std::uint32_t> Record::*, bool Record::*, std::optional<bool> Record::*,
                 std::string Record::*, std::optional<std::string> Record::*,
                 std::vector<std::uint32_t> Record::*, std::optional<std::vector<std::uint32_t>> Record::*>;

template <class Record>
struct Field {
  FieldSpec spec;
  MemberPointer<Record> member;
};

template <class Record, class T>
constexpr Field<Record> field(std::string_view name, T Record::*member, std::string_view alias = {}) {
  using Type = detail::FieldType<T>;
  return {FieldSpec{name, alias, Type::kind, Type::required}, member};
}

template <class Record, std::size_t N>
struct Schema {
  std::string_view name;  // shown in shape errors as "struct <name>"
  std::array<FieldSpec, N> specs;
  std::array<MemberPointer<Record>, N> members;
};

template <class Record, class... Rest>
constexpr Schema<Record, 1 + sizeof...(Rest)> make_schema(std::string_view name, Field<Record> first,
                                                          Rest... rest) {
  return {name, {first.spec, rest.spec...}, {first.member, rest.member...}};
}

template <class Record, std::size_t N>
Record decode_record(std::string_view text, const Schema<Record, N>& schema) {
  auto values = detail::decode_fields(text, schema.name, schema.specs);
  Record record{};
  for (std::size_t i = 0; i < N; ++i) {
    if (!values[i]) continue;
    std::visit(
        [&](auto member) {
          using Member = std::remove_reference_t<decltype(record.*member)>;
          record.*member = std::get<typename detail::FieldType<Member>::value_type>(std::move(*values[i]));
        },
        schema.members[i]);
  }
  return record;
}

}  // namespace vorna::json
