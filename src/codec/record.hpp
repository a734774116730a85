#pragma once
// The record codec: each record is described once, as a table of its fields, and one reader
// and two writers interpret that table. Include this header only where records are declared
// or decoded: it brings in nlohmann/json.hpp.
//
// Declaring a record (next to the struct, in its namespace, found by argument lookup):
//
//   struct ToolCall { std::string id; std::string name; std::optional<JsonValue> arguments; };
//   constexpr auto codec_record(std::type_identity<ToolCall>) {
//     using namespace vornek::codec::fields;
//     return record("ToolCall", field("id", &ToolCall::id), field("name", &ToolCall::name),
//                   optional("arguments", &ToolCall::arguments));
//   }
//
// Field marks: field (required), optional (member is std::optional; absent or null: no
// value), defaulted (absent: the stated default, or the member type's empty value), skipped
// (never read or written; keeps its initial value). The table's order is the declaration
// order: the array form follows it and missing fields are reported in it.
//
// Enumerations written as bare names (unit variants):
//
//   enum class Role { User, Assistant };
//   constexpr auto codec_enum(std::type_identity<Role>) {
//     return vornek::codec::enumeration<Role>("Role", {{"user", Role::User},
//                                                      {"assistant", Role::Assistant}});
//   }
//
// Kinds: std::string, bool, std::uint8_t/uint32_t/uint64_t, float, double, records, enums,
// std::vector<T>, std::map<std::string, T>, std::optional<T> (null or absent: no value),
// JsonValue (any JSON value, kept as given) and custom kinds.
//
// Custom kinds: a type that reads and writes itself (a UUID, a time stamp, a byte string) is
// a kind when argument lookup finds these three next to it:
//
//   template <class R>  // TextReader or ValueReader
//   codec::Result codec_read(std::type_identity<Uuid>, R& r, Uuid& out, codec::Token token) {
//     if (token != codec::Token::String) return codec::wrong_type(r, token, "a UUID");
//     auto value = r.scalar();  // the string, escapes decoded
//     if (!value) return codec::failure(value.error());
//     auto parsed = Uuid::parse(value->text);
//     if (!parsed)  // a failure of the codec's own is placed where the reader stands
//       return codec::failure(r.locate(codec::CodecError::invalid_value(
//           codec::describe(*value), "a UUID")));
//     out = *parsed;
//     return {};
//   }
//   void codec_write_text(std::string& out, const Uuid& id);  // appends compact JSON text
//   codec::JsonValue codec_write_value(const Uuid& id);
//
// `token` is the type of the value ahead (peek() was called); codec_read must consume exactly
// that one value on success. It may use every call of the readers (peek, scalar, begin_array,
// next_element, end_array, begin_object, next_key, begin_value, end_object, skip, take_any,
// locate) and codec::read(r, x) for a value of any other kind; codec::write_text and
// codec::write_value write one. A custom kind works in records, lists, maps and optionals.
//
// Entry points: from_text<T>(text), from_value<T>(JsonValue) -> std::expected<T, CodecError>;
// to_value(x) -> JsonValue; to_text(x) -> compact JSON text.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/error.hpp"
#include "codec/float_text.hpp"
#include "codec/scalar.hpp"
#include "codec/text_reader.hpp"
#include "codec/text_writer.hpp"
#include "codec/value_reader.hpp"

namespace vornek::codec {

// ---------------------------------------------------------------------------------------------
// Tables

enum class Mark : std::uint8_t { Required, Optional, Defaulted, Skipped };

//! No stated default: a defaulted field takes its member type's empty value.
struct NoDefault {};
//! The "default" of a skipped field: it is never read or written.
struct SkipTag {};

template <class C, class M, class D = NoDefault>
struct Field {
  std::string_view name;  //!< the JSON key; empty for skipped fields
  M C::*member;
  Mark mark;
  D fallback;  //!< the stated default of a defaulted field, converted to M when used
};

template <class... F>
struct RecordTable {
  std::string_view name;  //!< the record's name in messages ("struct {name}")
  std::tuple<F...> fields;
};

template <class E, std::size_t N>
struct EnumTable {
  std::string_view name;
  std::array<std::pair<std::string_view, E>, N> variants;  //!< declaration order
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T, class C, class A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
}  // namespace detail

template <class T>
concept Record = requires {
  codec_record(std::type_identity<T>{});
};
template <class T>
concept Enumeration = std::is_enum_v<T> && requires {
  codec_enum(std::type_identity<T>{});
};

namespace fields {

template <class... F>
constexpr RecordTable<F...> record(std::string_view name, F... fields) {
  return {name, std::tuple<F...>(fields...)};
}
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return {name, member, Mark::Required, {}};
}
template <class C, class M>
constexpr Field<C, M> optional(std::string_view name, M C::*member) {
  static_assert(detail::IsOptional<M>::value, "an optional field holds a std::optional");
  return {name, member, Mark::Optional, {}};
}
template <class C, class M>
constexpr Field<C, M> defaulted(std::string_view name, M C::*member) {
  return {name, member, Mark::Defaulted, {}};
}
template <class C, class M, class D>
constexpr Field<C, M, D> defaulted(std::string_view name, M C::*member, D fallback) {
  return {name, member, Mark::Defaulted, fallback};
}
template <class C, class M>
constexpr Field<C, M, SkipTag> skipped(M C::*member) {
  return {{}, member, Mark::Skipped, {}};
}

}  // namespace fields

using fields::record;

template <class E, std::size_t N>
constexpr EnumTable<E, N> enumeration(std::string_view name,
                                      const std::pair<std::string_view, E> (&variants)[N]) {
  EnumTable<E, N> table{name, {}};
  for (std::size_t i = 0; i < N; ++i) table.variants[i] = variants[i];
  return table;
}

// ---------------------------------------------------------------------------------------------
// Reading helpers, for the kinds below and for custom kinds

//! What reading one value gives: nothing, or the failure that ends decoding.
using Result = std::expected<void, CodecError>;

inline std::unexpected<CodecError> failure(CodecError e) {
  return std::unexpected(std::move(e));
}

//! The value is of the wrong type for the kind: names it (reading it if it is a scalar, as the
//! message shows it) and fails with "invalid type: {unexpected}, expected {expected}" where the
//! reader then stands.
template <class R>
Result wrong_type(R& r, Token token, std::string_view expected) {
  if (token == Token::Array || token == Token::Object)
    return failure(r.locate(CodecError::invalid_type(describe(token), expected)));
  auto value = r.scalar();
  if (!value) return failure(value.error());
  return failure(r.locate(CodecError::invalid_type(describe(*value), expected)));
}

//! Reads the reader's next value as kind T into `out`.
template <class R, class T>
Result read(R& r, T& out);
//! Appends the compact JSON text of `value`.
template <class T>
void write_text(std::string& out, const T& value);
//! The JsonValue of `value`.
template <class T>
JsonValue write_value(const T& value);

//! A type with its own reading and writing (see the header comment).
template <class T>
concept CustomKind = requires(TextReader& tr, ValueReader& vr, T& out, const T& in,
                              std::string& text, Token token) {
  { codec_read(std::type_identity<T>{}, tr, out, token) } -> std::same_as<Result>;
  { codec_read(std::type_identity<T>{}, vr, out, token) } -> std::same_as<Result>;
  codec_write_text(text, in);
  { codec_write_value(in) } -> std::same_as<JsonValue>;
};

namespace detail {

template <class F>
constexpr bool kSkipped = false;
template <class C, class M>
constexpr bool kSkipped<Field<C, M, SkipTag>> = true;

template <class T>
constexpr auto table_of() {
  return codec_record(std::type_identity<T>{});
}

// Calls fn(index, field) in declaration order until it returns true; says whether one did.
template <class Table, class Fn>
constexpr bool find_field(const Table& table, Fn&& fn) {
  return std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        return (fn(i++, f) || ...);
      },
      table.fields);
}

template <class Table>
constexpr std::size_t read_field_count(const Table& table) {
  std::size_t n = 0;
  find_field(table, [&](std::size_t, const auto& f) {
    n += !kSkipped<std::decay_t<decltype(f)>>;
    return false;
  });
  return n;
}

template <class C, class M, class D>
void apply_default(C& out, const Field<C, M, D>& f) {
  if constexpr (std::is_same_v<D, NoDefault>)
    out.*f.member = M{};
  else
    out.*f.member = M(f.fallback);
}

// ---------------------------------------------------------------------------------------------
// Reading

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1) return "u8";
  if constexpr (sizeof(T) == 2) return "u16";
  if constexpr (sizeof(T) == 4) return "u32";
  return "u64";
}

template <class R, class T>
Result read_unsigned(R& r, T& out, Token token) {
  constexpr auto kind = unsigned_name<T>();
  if (token != Token::Number) return wrong_type(r, token, kind);
  auto value = r.scalar();
  if (!value) return failure(value.error());
  switch (value->type) {
    case Scalar::Type::Unsigned:
      if (value->unsigned_value <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(value->unsigned_value);
        return {};
      }
      [[fallthrough]];
    case Scalar::Type::Negative:
      return failure(r.locate(CodecError::invalid_value(describe(*value), kind)));
    default:
      return failure(r.locate(CodecError::invalid_type(describe(*value), kind)));
  }
}

template <class R, class T>
Result read_float(R& r, T& out, Token token) {
  constexpr std::string_view kind = sizeof(T) == 4 ? "f32" : "f64";
  if (token != Token::Number) return wrong_type(r, token, kind);
  auto value = r.scalar();
  if (!value) return failure(value.error());
  switch (value->type) {
    case Scalar::Type::Unsigned:
      out = static_cast<T>(value->unsigned_value);
      break;
    case Scalar::Type::Negative:
      out = static_cast<T>(value->negative_value);
      break;
    default:
      out = static_cast<T>(value->float_value);
      break;
  }
  return {};
}

template <class R, class T>
Result read_list(R& r, T& out, Token token) {
  if (token != Token::Array) return wrong_type(r, token, "a sequence");
  if (auto b = r.begin_array(); !b) return b;
  out.clear();
  if (auto size = r.array_size()) {
    // Never more ahead of time than the elements really given, nor than 1 MiB of them.
    constexpr std::size_t kMaxAhead = (1u << 20) / sizeof(typename T::value_type);
    out.reserve(std::min(*size, kMaxAhead));
  }
  for (;;) {
    auto more = r.next_element();
    if (!more) return failure(more.error());
    if (!*more) break;
    typename T::value_type element{};
    if (auto e = codec::read(r, element); !e) return e;
    out.push_back(std::move(element));
  }
  return r.end_array();
}

template <class R, class T>
Result read_map(R& r, T& out, Token token) {
  if (token != Token::Object) return wrong_type(r, token, "a map");
  if (auto b = r.begin_object(); !b) return b;
  out.clear();
  for (;;) {
    auto key = r.next_key();
    if (!key) return failure(key.error());
    if (!*key) break;
    if (auto c = r.begin_value(); !c) return c;
    typename T::mapped_type value{};
    if (auto e = codec::read(r, value); !e) return e;
    out.insert_or_assign(std::move(**key), std::move(value));
  }
  return r.end_object();
}

inline std::string struct_length_text(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

template <class R, class T>
Result read_record_object(R& r, T& out) {
  constexpr auto table = table_of<T>();
  constexpr std::size_t kFields = std::tuple_size_v<decltype(table.fields)>;
  std::array<bool, kFields> seen{};
  if (auto b = r.begin_object(); !b) return b;
  for (;;) {
    auto key = r.next_key();
    if (!key) return failure(key.error());
    if (!*key) break;
    Result result;
    bool known = find_field(table, [&](std::size_t i, const auto& f) {
      if constexpr (kSkipped<std::decay_t<decltype(f)>>) {
        return false;
      } else {
        if (f.name != **key) return false;
        if (seen[i]) {
          result = failure(CodecError::duplicate_field(f.name));
        } else {
          seen[i] = true;
          result = r.begin_value();
          if (result) result = codec::read(r, out.*f.member);
        }
        return true;
      }
    });
    if (!known) {
      result = r.begin_value();
      if (result) result = r.skip();
    }
    if (!result) {
      // The record's own failures are placed after the reader tried to close the object.
      (void)r.end_object();
      return failure(r.locate(std::move(result.error())));
    }
  }
  if (auto e = r.end_object(); !e) return e;
  Result result;
  find_field(table, [&](std::size_t i, const auto& f) {
    if constexpr (!kSkipped<std::decay_t<decltype(f)>>) {
      if (seen[i]) return false;
      if (f.mark == Mark::Required) {
        result = failure(r.locate(CodecError::missing_field(f.name)));
        return true;
      }
      if (f.mark == Mark::Defaulted) {
        apply_default(out, f);
      } else if constexpr (IsOptional<std::decay_t<decltype(out.*f.member)>>::value) {
        (out.*f.member).reset();
      }
    }
    return false;
  });
  return result;
}

template <class R, class T>
Result read_record_array(R& r, T& out) {
  constexpr auto table = table_of<T>();
  constexpr std::size_t kCount = read_field_count(table);
  if (auto b = r.begin_array(); !b) return b;
  std::size_t given = 0;
  Result result;
  find_field(table, [&](std::size_t, const auto& f) {
    if constexpr (kSkipped<std::decay_t<decltype(f)>>) {
      return false;
    } else {
      auto more = r.next_element();
      if (!more) {
        result = failure(more.error());
        return true;
      }
      if (!*more) {
        if (f.mark == Mark::Defaulted) {
          apply_default(out, f);
          ++given;
          return false;
        }
        result = failure(CodecError::invalid_length(given, struct_length_text(table.name, kCount)));
        return true;
      }
      result = codec::read(r, out.*f.member);
      ++given;
      return !result;
    }
  });
  if (!result) {
    (void)r.end_array();
    return failure(r.locate(std::move(result.error())));
  }
  if (auto e = r.end_array(); !e) return failure(r.locate(std::move(e.error())));
  return {};
}

template <class R, class T>
Result read_record(R& r, T& out, Token token) {
  if (token == Token::Object) return read_record_object(r, out);
  if (token == Token::Array) return read_record_array(r, out);
  constexpr auto table = table_of<T>();
  return wrong_type(r, token, "struct " + std::string(table.name));
}

template <class E, std::size_t N>
std::string variant_names(const EnumTable<E, N>& table) {
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = table.variants[i].first;
  return join_variant_names(names.data(), N);
}

template <class R, class E>
Result match_variant(R& r, E& out, const std::string& name) {
  constexpr auto table = codec_enum(std::type_identity<E>{});
  for (const auto& [text, value] : table.variants)
    if (text == name) {
      out = value;
      return {};
    }
  return failure(r.locate(CodecError::unknown_variant(name, variant_names(table))));
}

// A unit variant is its name as a string, or (rarely) an object {"name": null}. Text input
// names a value of any other type, or a second key, "expected value", as a syntax failure.
template <class R, class E>
Result read_enum(R& r, E& out, Token token) {
  if (token == Token::String) {
    auto value = r.scalar();
    if (!value) return failure(value.error());
    return match_variant(r, out, value->text);
  }
  if (token != Token::Object) {
    if constexpr (R::kFromText)
      return failure(r.syntax_here(CodecError::Kind::ExpectedValue));
    else
      return wrong_type(r, token, "string or map");
  }
  if constexpr (!R::kFromText) {
    if (r.object_size() != 1)
      return failure(CodecError::invalid_value("map", "map with a single key"));
  }
  if (auto b = r.begin_object(); !b) return b;
  auto key = r.next_key();
  if (!key) return failure(key.error());
  if (!*key) {
    if constexpr (R::kFromText)
      return failure(r.syntax_here(CodecError::Kind::ExpectedValue));
    else
      return failure(CodecError::invalid_value("map", "map with a single key"));
  }
  if (auto e = match_variant(r, out, **key); !e) return e;
  if (auto c = r.begin_value(); !c) return c;
  auto inner = r.peek();
  if (!inner) return failure(inner.error());
  if (*inner != Token::Null) return wrong_type(r, *inner, "unit");
  if (auto v = r.scalar(); !v) return failure(v.error());
  if constexpr (R::kFromText) {
    if (auto e = r.end_object(); !e) return failure(r.syntax_here(CodecError::Kind::ExpectedValue));
    return {};
  } else {
    return r.end_object();
  }
}

}  // namespace detail

template <class R, class T>
Result read(R& r, T& out) {
  using namespace detail;
  auto token = r.peek();
  if (!token) return failure(token.error());
  if constexpr (CustomKind<T>) {
    return codec_read(std::type_identity<T>{}, r, out, *token);
  } else if constexpr (IsOptional<T>::value) {
    if (*token == Token::Null) {
      if (auto v = r.scalar(); !v) return failure(v.error());
      out.reset();
      return {};
    }
    typename T::value_type value{};
    if (auto e = codec::read(r, value); !e) return e;
    out = std::move(value);
    return {};
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    auto value = r.take_any();
    if (!value) return failure(value.error());
    out = std::move(*value);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (*token != Token::String) return wrong_type(r, *token, "a string");
    auto value = r.scalar();
    if (!value) return failure(value.error());
    out = std::move(value->text);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (*token != Token::Bool) return wrong_type(r, *token, "a boolean");
    auto value = r.scalar();
    if (!value) return failure(value.error());
    out = value->boolean;
    return {};
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return read_unsigned(r, out, *token);
  } else if constexpr (std::is_floating_point_v<T>) {
    return read_float(r, out, *token);
  } else if constexpr (IsVector<T>::value) {
    return read_list(r, out, *token);
  } else if constexpr (IsMap<T>::value) {
    return read_map(r, out, *token);
  } else if constexpr (Record<T>) {
    return read_record(r, out, *token);
  } else if constexpr (Enumeration<T>) {
    return read_enum(r, out, *token);
  } else {
    static_assert(sizeof(T) == 0, "no codec kind for this type");
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace detail {

template <class E>
std::string_view enum_name(E value) {
  constexpr auto table = codec_enum(std::type_identity<E>{});
  for (const auto& [text, v] : table.variants)
    if (v == value) return text;
  return {};
}

}  // namespace detail

template <class T>
void write_text(std::string& out, const T& value) {
  using namespace detail;
  if constexpr (CustomKind<T>) {
    codec_write_text(out, value);
  } else if constexpr (IsOptional<T>::value) {
    if (value)
      codec::write_text(out, *value);
    else
      out += "null";
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    append_json(out, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_quoted(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, float>) {
    append_f32(out, value);
  } else if constexpr (std::is_same_v<T, double>) {
    append_f64(out, value);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      codec::write_text(out, element);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value) {
      if (!first) out += ',';
      first = false;
      append_quoted(out, key);
      out += ':';
      codec::write_text(out, member);
    }
    out += '}';
  } else if constexpr (Record<T>) {
    constexpr auto table = table_of<T>();
    out += '{';
    bool first = true;
    find_field(table, [&](std::size_t, const auto& f) {
      if constexpr (!kSkipped<std::decay_t<decltype(f)>>) {
        if (!first) out += ',';
        first = false;
        append_quoted(out, f.name);
        out += ':';
        codec::write_text(out, value.*f.member);
      }
      return false;
    });
    out += '}';
  } else if constexpr (Enumeration<T>) {
    append_quoted(out, enum_name(value));
  } else {
    static_assert(sizeof(T) == 0, "no codec kind for this type");
  }
}

template <class T>
JsonValue write_value(const T& value) {
  using namespace detail;
  if constexpr (CustomKind<T>) {
    return codec_write_value(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? codec::write_value(*value) : JsonValue(nullptr);
  } else if constexpr (std::is_same_v<T, JsonValue> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, bool> || std::is_floating_point_v<T>) {
    return JsonValue(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return JsonValue(static_cast<std::uint64_t>(value));
  } else if constexpr (IsVector<T>::value) {
    JsonValue out = JsonValue::array();
    for (const auto& element : value) out.push_back(codec::write_value(element));
    return out;
  } else if constexpr (IsMap<T>::value) {
    JsonValue out = JsonValue::object();
    for (const auto& [key, member] : value) out[key] = codec::write_value(member);
    return out;
  } else if constexpr (Record<T>) {
    constexpr auto table = table_of<T>();
    JsonValue out = JsonValue::object();
    find_field(table, [&](std::size_t, const auto& f) {
      if constexpr (!kSkipped<std::decay_t<decltype(f)>>)
        out[std::string(f.name)] = codec::write_value(value.*f.member);
      return false;
    });
    return out;
  } else if constexpr (Enumeration<T>) {
    return JsonValue(std::string(enum_name(value)));
  } else {
    static_assert(sizeof(T) == 0, "no codec kind for this type");
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points

//! Decodes JSON text: the whole text is one value of T, with white space around it only.
template <class T>
std::expected<T, CodecError> from_text(std::string_view text) {
  TextReader reader(text);
  T out{};
  if (auto e = codec::read(reader, out); !e) return std::unexpected(std::move(e.error()));
  if (auto e = reader.finish(); !e) return std::unexpected(std::move(e.error()));
  return out;
}

//! Decodes a JsonValue, moving its strings and nested values into the result.
template <class T>
std::expected<T, CodecError> from_value(JsonValue value) {
  ValueReader reader(value);
  T out{};
  if (auto e = codec::read(reader, out); !e) return std::unexpected(std::move(e.error()));
  return out;
}

//! The JSON value of T: records as objects, absent optional fields as null.
template <class T>
JsonValue to_value(const T& value) {
  return codec::write_value(value);
}

//! Compact JSON text of T: record fields in declaration order, floats in their shortest form.
template <class T>
std::string to_text(const T& value) {
  std::string out;
  codec::write_text(out, value);
  return out;
}

}  // namespace vornek::codec
