#pragma once
// The shape of a kind as the record codec reads it, written out as compact JSON from the same
// tables the reader interprets (record.hpp), so that code outside the engine that checks values
// ahead of the reader (a JavaScript checker of replies, napi/values/reply_converter_js.hpp)
// cannot drift from it.
//
//   std::string shape = codec::shape_text<ImageResult>();
//
// A shape is one of:
//   "s" string, "b" bool, "u8" "u32" "u64" unsigned integers (codec::Usize is "u64"),
//   "f32" "f64" floats, "j" any JSON value (JsonValue, and custom kinds that say so),
//   {"l": shape} a list, {"o": shape} an optional (null or absent: none),
//   {"r": name, "f": [[key, mark, shape], ...]} a record read from an object, its fields in
//     declaration order, mark "r" required, "o" optional, "d" defaulted to the member type's
//     empty value; a fourth element 1 marks a field that the writers leave out when it holds
//     nothing (.omit_when_empty()),
//   {"t": tag, "n": name, "v": [[json name, form, record shape or null], ...]} an internally
//     tagged sum, form "u" unit or "s" struct variant,
//   "x" anything the shape does not describe (maps, plain enumerations, other sums, custom
//     kinds, a field read from an alias or under another kind, a stated default): a checker must
//     leave a value of that shape to the reader itself.
// A custom kind states its shape with `std::string_view codec_shape(std::type_identity<K>)`,
// found by argument lookup; without one it is "x".
//
// Nesting deeper than kMaxShapeDepth is "x" too, which keeps recursive records finite.

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/record.hpp"

namespace vornek::codec {

inline constexpr std::size_t kMaxShapeDepth = 16;

namespace shape_detail {

template <class T>
concept StatesShape = requires {
  { codec_shape(std::type_identity<T>{}) } -> std::convertible_to<std::string_view>;
};

inline void append_quoted_name(std::string& out, std::string_view text) {
  append_quoted(out, text);
}

template <class T>
void append_shape(std::string& out, std::size_t depth);

// A record is described only when each of its fields is read plainly: no alias, no kind of its
// own, no stated default.
template <class Table>
constexpr bool plain_fields(const Table& table) {
  bool plain = true;
  detail::find_field(table, [&](std::size_t, const auto& f) {
    using F = std::decay_t<decltype(f)>;
    if constexpr (!detail::kSkipped<F>) {
      if (!f.alias_key.empty()) plain = false;
    }
    return false;
  });
  return plain;
}

template <class F>
struct FieldParts;
template <class C, class M, class D, class K>
struct FieldParts<Field<C, M, D, K>> {
  using member = M;
  static constexpr bool kPlain =
      std::is_same_v<K, void> && (std::is_same_v<D, NoDefault> || std::is_same_v<D, SkipTag>);
};

template <class Table>
constexpr bool plain_kinds(const Table& table) {
  bool plain = true;
  detail::find_field(table, [&](std::size_t, const auto& f) {
    if (!FieldParts<std::decay_t<decltype(f)>>::kPlain) plain = false;
    return false;
  });
  return plain;
}

template <class T>
void append_record(std::string& out, std::size_t depth) {
  constexpr auto table = detail::table_of<T>();
  if constexpr (!plain_kinds(table)) {
    out += "\"x\"";
  } else if (!plain_fields(table)) {
    out += "\"x\"";
  } else {
    out += "{\"r\":";
    append_quoted_name(out, table.name);
    out += ",\"f\":[";
    bool first = true;
    detail::find_field(table, [&](std::size_t, const auto& f) {
      using F = std::decay_t<decltype(f)>;
      if constexpr (!detail::kSkipped<F>) {
        if (!first) out += ',';
        first = false;
        out += '[';
        append_quoted_name(out, f.name);
        out += f.mark == Mark::Required   ? ",\"r\","
               : f.mark == Mark::Optional ? ",\"o\","
                                          : ",\"d\",";
        append_shape<typename FieldParts<F>::member>(out, depth + 1);
        if (f.omit_empty) out += ",1";
        out += ']';
      }
      return false;
    });
    out += "]}";
  }
}

template <class T>
void append_sum(std::string& out, std::size_t depth) {
  constexpr auto table = detail::enum_table_of<T>();
  if constexpr (!detail::kIsSum<std::decay_t<decltype(table)>>) {
    out += "\"x\"";  // a plain enumeration
  } else if (table.tag.empty() || table.untagged) {
    out += "\"x\"";
  } else {
    out += "{\"t\":";
    append_quoted_name(out, table.tag);
    out += ",\"n\":";
    append_quoted_name(out, table.name);
    out += ",\"v\":[";
    detail::find_alternative(table, [&](std::size_t i, const auto& a) {
      using A = std::decay_t<decltype(a)>;
      if (i > 0) out += ',';
      out += '[';
      append_quoted_name(out, a.name);
      if constexpr (A::form == VariantForm::Unit) {
        out += ",\"u\",null]";
      } else if constexpr (A::form == VariantForm::Struct) {
        out += ",\"s\",";
        append_record<typename A::type>(out, depth + 1);
        out += ']';
      } else {
        out += ",\"x\",null]";
      }
      return false;
    });
    out += "]}";
  }
}

template <class T>
void append_shape(std::string& out, std::size_t depth) {
  if (depth > kMaxShapeDepth) {
    out += "\"x\"";
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += "\"s\"";
  } else if constexpr (std::is_same_v<T, bool>) {
    out += "\"b\"";
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    out += "\"u8\"";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    out += "\"u32\"";
  } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, Usize>) {
    out += "\"u64\"";
  } else if constexpr (std::is_same_v<T, float>) {
    out += "\"f32\"";
  } else if constexpr (std::is_same_v<T, double>) {
    out += "\"f64\"";
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    out += "\"j\"";
  } else if constexpr (detail::IsOptional<T>::value) {
    out += "{\"o\":";
    append_shape<typename T::value_type>(out, depth + 1);
    out += '}';
  } else if constexpr (detail::IsVector<T>::value) {
    out += "{\"l\":";
    append_shape<typename T::value_type>(out, depth + 1);
    out += '}';
  } else if constexpr (Record<T>) {
    append_record<T>(out, depth);
  } else if constexpr (Enumeration<T>) {
    append_sum<T>(out, depth);
  } else if constexpr (StatesShape<T>) {
    append_quoted_name(out, codec_shape(std::type_identity<T>{}));
  } else {
    out += "\"x\"";
  }
}

}  // namespace shape_detail

//! T's shape as compact JSON (see the header comment).
template <class T>
std::string shape_text() {
  std::string out;
  shape_detail::append_shape<T>(out, 0);
  return out;
}

}  // namespace vornek::codec
