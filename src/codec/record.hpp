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
// A mark may be followed by further marks:
//
//   optional("prompt_tokens", &Usage::prompt_tokens).alias("input_tokens").omit_when_empty()
//
// .alias(key): the field is also read from a second key; an object holding both fails with
// "duplicate field `{name}`", naming the main key, and the writers write the main key.
// .omit_when_empty(): the writers leave the field out, instead of writing null, [] or {}, when
// it holds nothing (an optional without a value, an empty list or map).
// .as<K>(): the field is read and written as kind K, a type whose member `value` is of the
// field's member type (K{member} is what is written, K.value what is read), so that one record
// can give a common type (a UUID, a time stamp, a count) the texts of its own wire form without
// wrapping its member. Writing copies the member into a K: meant for small values.
//
// Enumerations of unit variants only, written as bare names:
//
//   enum class Role { User, Assistant };
//   constexpr auto codec_enum(std::type_identity<Role>) {
//     return vornek::codec::enumeration<Role>("Role", {{"user", Role::User},
//                                                      {"assistant", Role::Assistant}});
//   }
//
// Enumerations with data (sums): a struct deriving from std::variant (or a std::variant)
// whose alternatives are empty structs (unit variants), records (struct variants) or values of
// any kind (newtype variants). Its table gives each variant's JSON name and form, in
// declaration order:
//
//   struct Png {};
//   struct Other { std::string mime; };  // a record, with its own codec_record
//   struct MediaType : std::variant<Png, Other> { using variant::variant; };
//   constexpr auto codec_enum(std::type_identity<MediaType>) {
//     using namespace vornek::codec::fields;
//     return internally_tagged("MediaType", "type", unit_variant<Png>("png"),
//                              struct_variant<Other>("other", "Other"));
//   }
//
// internally_tagged(name, tag key, variants...) reads {"type":"other","mime":"x"} (the tag
// anywhere among the keys) or ["other","x"] (the tag first) and writes the object, tag first;
// externally_tagged(name, variants...) reads and writes "png" and {"other":{"mime":"x"}}.
// unit_variant<A>(json name): no data. struct_variant<A>(json name, native name): A's fields
// are the variant's, and messages name them "struct variant {name}::{native}".
// newtype_variant<A>(json name): the data is an A, read with A's own texts ("struct A");
// internally tagged, A must be a record. Externally tagged, a variant with data named by a bare
// string fails with "invalid type: unit variant, expected struct variant" (or "newtype
// variant"). Internally tagged, the other members (elements) are first checked as JSON and
// kept aside as places in the input, then read once the tag is known: a failure inside one is
// placed where it stands, a missing field or a wrong length after the object or array.
//
// untagged(name, variants...) has no tag: the value is read as each variant in declaration
// order (a unit variant is null, a newtype variant its data, a struct variant its fields) until
// one reads it whole. A failed attempt is dropped, whatever it was; when none reads it, the
// failure is "data did not match any variant of untagged enum {name}" (in text, after the
// value). The JSON names are not on the wire: the writers write the held variant's data alone.
//
// Set-aside content, the members kept aside by an internally tagged sum and the value that an
// untagged sum tries its variants on, is read after the fact; it and everything nested in it
// follow rules of their own, for text and JsonValue input alike:
// - internally_tagged(...).index_tags(): the tag may also be the variant's index in declaration
//   order, a non-negative integer; past the last, "invalid value: integer `9`, expected variant
//   index 0 <= i < 3". Without the mark, and outside set-aside content, the tag is a string.
// - an externally tagged enumeration (plain ones too) is judged as a whole, as a JsonValue is:
//   "invalid type: ..., expected string or map", "invalid value: map, expected map with a
//   single key" (text read directly says "expected value"); a unit variant also takes
//   {"name": {}}.
// - a record given as an array with elements left over fails with "invalid length {n},
//   expected {k} elements in sequence", after the array (read directly: "trailing characters"
//   in text, "invalid length {n}, expected fewer elements in array" in a JsonValue).
//
// Kinds: std::string, bool, std::uint8_t/uint32_t/uint64_t, codec::Usize (a u64 that messages
// name "usize"), float, double, records, enums, sums, std::vector<T>, std::map<K, T> (K
// std::string or a map key kind, below), std::optional<T> (null or absent: no value), JsonValue
// (any JSON value, kept as given) and custom kinds. An integer kind takes JSON integers only,
// except that a std::uint64_t or Usize read from a JsonValue also takes a whole double from 0 to
// 2^53: numbers from JavaScript arrive as doubles. A float that is NaN or infinite is written as
// null, in text and JsonValue alike.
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
// Map keys: a map's keys are std::string, or a key kind: a type read from and written as the
// key's text when argument lookup finds these two next to it (codec/uuid_key.hpp makes UUIDs
// one):
//
//   std::expected<Uuid, codec::CodecError> codec_key_read(std::type_identity<Uuid>,
//                                                         std::string_view key);
//   std::string codec_key_write(const Uuid& id);
//
// A key that codec_key_read refuses fails with its error, placed where the key ends (in text),
// before the member's value is read. Two keys that read as equal keys are one entry, holding
// the later value, as a repeated string key is.
//
// A custom kind whose text is an array or an object also lays itself out for the layout writer
// (below), in the writer's layout, with
//
//   void codec_write_layout(codec::JsonText& w, const Payload& p);
//
// without it, its compact text is written as one token, which is right for a string or number.
//
// `token` is the type of the value ahead (peek() was called); codec_read must consume exactly
// that one value on success. It may use every call of the readers (peek, scalar, begin_array,
// next_element, end_array, begin_object, next_key, begin_value, end_object, skip, take_any,
// locate) and codec::read(r, x) for a value of any other kind; codec::write_text and
// codec::write_value write one. A custom kind works in records, lists, maps and optionals.
//
// Entry points: from_text<T>(text), from_value<T>(JsonValue) -> std::expected<T, CodecError>;
// to_value(x) -> JsonValue; to_text(x) -> compact JSON text; to_pretty_text(x) -> the same
// tokens pretty-printed (JsonText's layout: a line per member and element, two spaces per
// level). write_layout(JsonText&, x) walks the tables into a JsonText that a hand-laid record
// holds open, compact or pretty.
//
// Depth: arrays and objects that are read nest at most 127 levels, the outermost value being
// the first; one on the 128th level fails with "recursion limit exceeded" (placed at its bracket
// in text). A value that is skipped (an unknown key's) is held to the same count by default, so
// 128 open at once fail inside it too. Record families whose skipped values may nest at any
// depth read with
//
//   from_text<T>(text, {.skipped_depth = SkippedDepth::Unbounded})
//
// A skipped value is then still checked as JSON in full (a bad token, a mismatched bracket or
// the end of the text fails with the usual text and place), and its levels add nothing to the
// count of what is read after it. The option holds for the whole call, set-aside content
// included: the unknown members kept aside by an internally tagged sum are skipped at any
// depth, while its known members, JsonValue fields and the value an untagged sum reads stay
// within the count. An untagged value that no variant can read within the count fails with "data
// did not match any variant", as it does from a JsonValue, whose readers never refuse a value
// they drop.

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "codec/error.hpp"
#include "codec/float_text.hpp"
#include "codec/json_text.hpp"
#include "codec/scalar.hpp"
#include "codec/text_reader.hpp"
#include "codec/text_writer.hpp"
#include "codec/usize.hpp"
#include "codec/value_reader.hpp"

namespace vornek::codec {

// ---------------------------------------------------------------------------------------------
// Tables

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

//! A map's key kind: std::string, or a type that argument lookup finds these two for (see the
//! header comment).
template <class K>
concept MapKey = std::same_as<K, std::string> || requires(std::string_view text, const K& key) {
  { codec_key_read(std::type_identity<K>{}, text) } -> std::same_as<std::expected<K, CodecError>>;
  { codec_key_write(key) } -> std::same_as<std::string>;
};

namespace detail {
template <class T>
struct IsMap : std::false_type {};
template <MapKey K, class T, class C, class A>
struct IsMap<std::map<K, T, C, A>> : std::true_type {};

//! A key's JSON text.
template <class K>
std::string_view map_key_text(const K& key, std::string& scratch) {
  if constexpr (std::is_same_v<K, std::string>) {
    return key;
  } else {
    scratch = codec_key_write(key);
    return scratch;
  }
}
}  // namespace detail

enum class Mark : std::uint8_t { Required, Optional, Defaulted, Skipped };

//! No stated default: a defaulted field takes its member type's empty value.
struct NoDefault {};
//! The "default" of a skipped field: it is never read or written.
struct SkipTag {};

template <class C, class M, class D = NoDefault, class K = void>
struct Field {
  std::string_view name;  //!< the JSON key; empty for skipped fields
  M C::*member;
  Mark mark;
  D fallback;  //!< the stated default of a defaulted field, converted to M when used
  std::string_view alias_key = {};  //!< a second key the field is read from; empty: none
  bool omit_empty = false;          //!< left out on writing when it holds nothing

  //! The field is also read from `key`; the writers write `name`, and both keys in one object
  //! are a duplicate of `name`.
  constexpr Field alias(std::string_view key) const {
    Field out = *this;
    out.alias_key = key;
    return out;
  }
  //! The field is left out on writing (not written as null) when it holds nothing: an optional
  //! without a value, an empty list or map.
  constexpr Field omit_when_empty() const {
    static_assert(
        detail::IsOptional<M>::value || detail::IsVector<M>::value || detail::IsMap<M>::value,
        "only an optional, a list or a map can be empty");
    Field out = *this;
    out.omit_empty = true;
    return out;
  }
  //! The field is read and written as kind K, whose member `value` is an M.
  template <class As>
  constexpr Field<C, M, D, As> as() const {
    static_assert(std::is_same_v<decltype(As::value), M>, "K's value is of the member's type");
    return {name, member, mark, fallback, alias_key, omit_empty};
  }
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

//! How a variant of a sum carries its data.
enum class VariantForm : std::uint8_t {
  Unit,     //!< no data; the alternative is an empty struct
  Newtype,  //!< the alternative's value is the data, read by its own kind and texts
  Struct,   //!< the alternative is a record whose fields are the variant's fields
};

template <class A, VariantForm F>
struct Alternative {
  using type = A;
  static constexpr VariantForm form = F;
  std::string_view name;    //!< the JSON name
  std::string_view native;  //!< a struct variant's name in messages ("struct variant E::{native}")
};

template <class... A>
struct SumTable {
  std::string_view name;  //!< the enumeration's name in messages
  std::string_view tag;   //!< the tag key of an internally tagged sum; empty: externally tagged
  std::tuple<A...> alternatives;  //!< declaration order
  bool untagged = false;          //!< no tag at all: the variants are tried in order
  bool takes_index = false;       //!< set-aside content may give the tag as a variant index

  //! An internally tagged sum whose tag, in set-aside content, may also be the variant's index in
  //! declaration order (a non-negative integer).
  constexpr SumTable index_tags() const {
    SumTable out = *this;
    out.takes_index = true;
    return out;
  }
};

template <class T>
concept Record = requires {
  codec_record(std::type_identity<T>{});
};
//! A C++ enum of unit variants, or a sum (a std::variant, or a struct deriving from one).
template <class T>
concept Enumeration = requires {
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

template <class A>
constexpr Alternative<A, VariantForm::Unit> unit_variant(std::string_view name) {
  static_assert(std::is_empty_v<A>, "a unit variant's alternative is an empty struct");
  return {name, {}};
}
template <class A>
constexpr Alternative<A, VariantForm::Newtype> newtype_variant(std::string_view name) {
  return {name, {}};
}
template <class A>
constexpr Alternative<A, VariantForm::Struct> struct_variant(std::string_view name,
                                                             std::string_view native) {
  static_assert(Record<A>, "a struct variant's alternative is a record");
  return {name, native};
}
//! A sum named by a tag key inside its object (or by the first element of its array).
template <class... A>
constexpr SumTable<A...> internally_tagged(std::string_view name, std::string_view tag,
                                           A... alternatives) {
  static_assert(((A::form != VariantForm::Newtype || Record<typename A::type>)&&...),
                "an internally tagged newtype variant holds a record");
  return {name, tag, std::tuple<A...>(alternatives...)};
}
//! A sum whose unit variants are their names and whose other variants are {"name": data}.
template <class... A>
constexpr SumTable<A...> externally_tagged(std::string_view name, A... alternatives) {
  return {name, {}, std::tuple<A...>(alternatives...)};
}
//! A sum without a tag: the value is the data of one variant, found by trying each in turn.
template <class... A>
constexpr SumTable<A...> untagged(std::string_view name, A... alternatives) {
  return {name, {}, std::tuple<A...>(alternatives...), true};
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
//! Writes `value` in w's layout: the tokens of write_text, in the same order.
template <class T>
void write_layout(JsonText& w, const T& value);

//! A type with its own reading and writing (see the header comment).
template <class T>
concept CustomKind = requires(TextReader& tr, ValueReader& vr, T& out, const T& in,
                              std::string& text, Token token) {
  { codec_read(std::type_identity<T>{}, tr, out, token) } -> std::same_as<Result>;
  { codec_read(std::type_identity<T>{}, vr, out, token) } -> std::same_as<Result>;
  codec_write_text(text, in);
  { codec_write_value(in) } -> std::same_as<JsonValue>;
};

//! A custom kind that lays out its own array or object text (see the header comment).
template <class T>
concept LaysOutItself = requires(JsonText& w, const T& in) {
  codec_write_layout(w, in);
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
template <class T>
constexpr auto enum_table_of() {
  return codec_enum(std::type_identity<T>{});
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

template <class T, class C, class M, class D, class K>
void apply_default(T& out, const Field<C, M, D, K>& f) {
  if constexpr (std::is_same_v<D, NoDefault>)
    out.*f.member = M{};
  else
    out.*f.member = M(f.fallback);
}

// Calls fn(index, alternative) in declaration order until it returns true.
template <class... A, class Fn>
constexpr bool find_alternative(const SumTable<A...>& table, Fn&& fn) {
  return std::apply(
      [&](const auto&... a) {
        std::size_t i = 0;
        return (fn(i++, a) || ...);
      },
      table.alternatives);
}

template <class X>
constexpr bool kIsSum = false;
template <class... A>
constexpr bool kIsSum<SumTable<A...>> = true;

template <class T>
constexpr bool internally_tagged() {
  if constexpr (kIsSum<decltype(enum_table_of<T>())>)
    return !enum_table_of<T>().tag.empty();
  else
    return false;
}
template <class T>
constexpr bool kInternallyTagged = internally_tagged<T>();

template <class T>
constexpr bool untagged() {
  if constexpr (kIsSum<decltype(enum_table_of<T>())>)
    return enum_table_of<T>().untagged;
  else
    return false;
}
template <class T>
constexpr bool kUntagged = untagged<T>();

// The std::variant that a sum is or derives from.
template <class... A>
std::variant<A...>& variant_of(std::variant<A...>& v) {
  return v;
}
template <class... A>
const std::variant<A...>& variant_of(const std::variant<A...>& v) {
  return v;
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
Result read_unsigned(R& r, T& out, Token token, std::string_view kind = unsigned_name<T>()) {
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
    case Scalar::Type::Float:
      // Numbers from JavaScript arrive as doubles, counts and sizes included: a JsonValue's
      // whole double that is exactly an integer (up to 2^53) is taken as that integer.
      if constexpr (!R::kFromText && sizeof(T) == 8) {
        double v = value->float_value;
        if (v >= 0 && v <= 9007199254740992.0 &&
            static_cast<double>(static_cast<std::uint64_t>(v)) == v) {
          out = static_cast<T>(v);
          return {};
        }
      }
      [[fallthrough]];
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
  using Element = typename T::value_type;
  if constexpr (std::is_floating_point_v<Element> && requires { r.pre_read_here(); }) {
    if (const auto* list = r.pre_read_here()) {
      if (auto b = r.begin_array(); !b) return b;
      out.clear();
      out.reserve(list->values.size());
      for (const double value : list->values) out.push_back(static_cast<Element>(value));
      r.end_pre_read(*list);
      return {};
    }
  }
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
    // An embedding's hundreds of numbers: straight to the value where the reader can.
    if constexpr (std::is_floating_point_v<Element> && requires { r.plain_float(); }) {
      if (const std::optional<double> value = r.plain_float()) {
        out.push_back(static_cast<Element>(*value));
        continue;
      }
    }
    Element element{};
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
    using K = typename T::key_type;
    std::optional<K> read_key;
    if constexpr (std::is_same_v<K, std::string>) {
      read_key = std::move(**key);
    } else {
      // A key that is not one fails before its value is read, where the key ends.
      auto parsed = codec_key_read(std::type_identity<K>{}, **key);
      if (!parsed) return failure(r.locate(std::move(parsed.error())));
      read_key = std::move(*parsed);
    }
    if (auto c = r.begin_value(); !c) return c;
    typename T::mapped_type value{};
    if (auto e = codec::read(r, value); !e) return e;
    out.insert_or_assign(std::move(*read_key), std::move(value));
  }
  return r.end_object();
}

// Reads a field's value into its member: as the member's own kind, or as the field's `as` kind.
template <class R, class T, class C, class M, class D, class K>
Result read_field(R& r, T& out, const Field<C, M, D, K>& f) {
  if constexpr (std::is_void_v<K>) {
    return codec::read(r, out.*f.member);
  } else {
    K held{};
    if (auto e = codec::read(r, held); !e) return e;
    out.*f.member = std::move(held.value);
    return {};
  }
}

// Calls fn with what a field writes: its member, or the member as the field's `as` kind.
template <class T, class C, class M, class D, class K, class Fn>
void with_written(const Field<C, M, D, K>& f, const T& value, Fn&& fn) {
  if constexpr (std::is_void_v<K>)
    fn(value.*f.member);
  else
    fn(K{value.*f.member});
}

// How a record is named in messages: "struct {record}", or "struct variant {record}::{variant}"
// for the fields of a struct variant.
struct RecordName {
  std::string_view record;
  std::string_view variant;

  std::string text() const {
    if (variant.empty()) return "struct " + std::string(record);
    return "struct variant " + std::string(record) + "::" + std::string(variant);
  }
  std::string length_text(std::size_t count) const {
    return text() + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
  }
};

// "{count} elements in sequence": what a tagged variant's array allows after the tag.
inline std::string sequence_length_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

template <class T>
using SeenFields = std::array<bool, std::tuple_size_v<decltype(table_of<T>().fields)>>;

// Object form, one member whose key was just read: reads its value into its field (or skips
// it). A field's key met a second time fails before its value is read.
template <class R, class T>
Result read_member(R& r, T& out, SeenFields<T>& seen, std::string_view key) {
  constexpr auto table = table_of<T>();
  Result result;
  bool known = find_field(table, [&](std::size_t i, const auto& f) {
    if constexpr (kSkipped<std::decay_t<decltype(f)>>) {
      return false;
    } else {
      if (f.name != key && (f.alias_key.empty() || f.alias_key != key)) return false;
      if (seen[i]) {
        result = failure(CodecError::duplicate_field(f.name));
      } else {
        seen[i] = true;
        result = r.begin_value();
        if (result) result = read_field(r, out, f);
      }
      return true;
    }
  });
  if (!known) {
    result = r.begin_value();
    if (result) result = r.skip();
  }
  return result;
}

// Object form, after the last key: settles the fields that were not met, in declaration order.
// A missing required field fails where the reader stands.
template <class R, class T>
Result settle_fields(R& r, T& out, const SeenFields<T>& seen) {
  constexpr auto table = table_of<T>();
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
Result read_record_object(R& r, T& out) {
  SeenFields<T> seen{};
  if (auto b = r.begin_object(); !b) return b;
  for (;;) {
    auto key = r.next_key();
    if (!key) return failure(key.error());
    if (!*key) break;
    if (auto result = read_member(r, out, seen, **key); !result) {
      // The record's own failures are placed after the reader tried to close the object.
      (void)r.end_object();
      return failure(r.locate(std::move(result.error())));
    }
  }
  if (auto e = r.end_object(); !e) return e;
  return settle_fields(r, out, seen);
}

// Array form: the fields in declaration order, one per element. next(read_one, more) sets
// `more` when an element is left and then reads it with read_one(reader standing at it). An
// array that ends before a field that is not defaulted fails with the length text, returned
// without a position.
template <class T, class Next>
Result read_fields_in_order(T& out, RecordName name, Next&& next) {
  constexpr auto table = table_of<T>();
  constexpr std::size_t kCount = read_field_count(table);
  std::size_t given = 0;
  Result result;
  find_field(table, [&](std::size_t, const auto& f) {
    if constexpr (kSkipped<std::decay_t<decltype(f)>>) {
      return false;
    } else {
      bool more = false;
      result = next([&](auto& r) { return read_field(r, out, f); }, more);
      if (!result) return true;
      if (!more) {
        if (f.mark == Mark::Defaulted) {
          apply_default(out, f);
          ++given;
          return false;
        }
        result = failure(CodecError::invalid_length(given, name.length_text(kCount)));
        return true;
      }
      ++given;
      return false;
    }
  });
  return result;
}

template <class R, class T>
Result read_record_array(R& r, T& out, RecordName name) {
  if (auto b = r.begin_array(); !b) return b;
  Result result = read_fields_in_order(out, name, [&](auto&& read_one, bool& more) -> Result {
    auto next = r.next_element();
    if (!next) return failure(next.error());
    more = *next;
    if (!more) return {};
    return read_one(r);
  });
  if (!result) {
    (void)r.end_array();
    return failure(r.locate(std::move(result.error())));
  }
  if (r.set_aside()) {
    // Set-aside content counts the elements left over and names the length it took, after
    // the array, as the variants of a tagged array do.
    constexpr std::size_t kCount = read_field_count(table_of<T>());
    std::size_t extra = 0;
    for (;;) {
      auto more = r.next_element();
      if (!more) return failure(more.error());
      if (!*more) break;
      ++extra;
      if (auto s = r.skip(); !s) return s;
    }
    if (auto e = r.end_array(); !e) return e;
    if (extra > 0)
      return failure(
          r.locate(CodecError::invalid_length(kCount + extra, sequence_length_text(kCount))));
    return {};
  }
  if (auto e = r.end_array(); !e) return failure(r.locate(std::move(e.error())));
  return {};
}

template <class R, class T>
Result read_record(R& r, T& out, Token token, RecordName name) {
  if (token == Token::Object) return read_record_object(r, out);
  if (token == Token::Array) return read_record_array(r, out, name);
  return wrong_type(r, token, name.text());
}

template <class T>
constexpr RecordName record_name() {
  return {table_of<T>().name, {}};
}

// The {names} text of an enumeration's unknown-variant failure.
template <class E, std::size_t N>
std::string variant_names(const EnumTable<E, N>& table) {
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = table.variants[i].first;
  return join_variant_names(names.data(), N);
}
template <class... A>
std::string variant_names(const SumTable<A...>& table) {
  std::array<std::string_view, sizeof...(A)> names;
  find_alternative(table, [&](std::size_t i, const auto& a) {
    names[i] = a.name;
    return false;
  });
  return join_variant_names(names.data(), names.size());
}

// The declaration index of the variant named `name`; none when no variant has that name.
template <class E, std::size_t N>
std::optional<std::size_t> variant_index(const EnumTable<E, N>& table, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (table.variants[i].first == name) return i;
  return std::nullopt;
}
template <class... A>
std::optional<std::size_t> variant_index(const SumTable<A...>& table, std::string_view name) {
  std::optional<std::size_t> index;
  find_alternative(table, [&](std::size_t i, const auto& a) {
    if (a.name != name) return false;
    index = i;
    return true;
  });
  return index;
}

template <class E, std::size_t N>
constexpr std::size_t variant_count(const EnumTable<E, N>&) {
  return N;
}
template <class... A>
constexpr std::size_t variant_count(const SumTable<A...>&) {
  return sizeof...(A);
}

// A variant name given as a string, which the reader stands at: its index, or the failure
// "invalid type: ..., expected variant identifier" / "unknown variant ...". With `by_index`, a
// non-negative integer names the variant at that index in declaration order.
template <class R, class Table>
std::expected<std::size_t, CodecError> read_variant_name(R& r, const Table& table,
                                                         bool by_index = false) {
  auto token = r.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == Token::Number && by_index) {
    auto value = r.scalar();
    if (!value) return std::unexpected(value.error());
    if (value->type != Scalar::Type::Unsigned)
      return std::unexpected(
          r.locate(CodecError::invalid_type(describe(*value), "variant identifier")));
    const std::size_t count = variant_count(table);
    if (value->unsigned_value >= count)
      return std::unexpected(r.locate(CodecError::invalid_value(
          describe(*value), "variant index 0 <= i < " + std::to_string(count))));
    return static_cast<std::size_t>(value->unsigned_value);
  }
  if (*token != Token::String)
    return std::unexpected(wrong_type(r, *token, "variant identifier").error());
  auto value = r.scalar();
  if (!value) return std::unexpected(value.error());
  if (auto index = variant_index(table, value->text)) return *index;
  return std::unexpected(r.locate(CodecError::unknown_variant(value->text, variant_names(table))));
}

// A C++ enum's variant as an alternative: always a unit variant.
template <class E>
struct EnumValue {
  static constexpr VariantForm form = VariantForm::Unit;
  E value;
};

// Calls fn(alternative) for the variant at `index`.
template <class E, std::size_t N, class Fn>
Result with_variant(const EnumTable<E, N>& table, std::size_t index, Fn&& fn) {
  return fn(EnumValue<E>{table.variants[index].second});
}
template <class... A, class Fn>
Result with_variant(const SumTable<A...>& table, std::size_t index, Fn&& fn) {
  Result result;
  find_alternative(table, [&](std::size_t i, const auto& a) {
    if (i != index) return false;
    result = fn(a);
    return true;
  });
  return result;
}

// Stores a variant's data. A call names A, so it stays unchecked until a variant with data
// reaches it (a plain enumeration's reader never does).
template <class A, class T>
void set_data(T& out, A data) {
  variant_of(out).template emplace<A>(std::move(data));
}

template <class E>
void set_unit(E& out, EnumValue<E> variant) {
  out = variant.value;
}
template <class T, class A>
void set_unit(T& out, Alternative<A, VariantForm::Unit>) {
  variant_of(out).template emplace<A>();
}

// Externally tagged: a unit variant is its name as a string, or (rarely) an object
// {"name": null}; a variant with data is an object {"name": data}. Text read directly names a
// value of any other type, and a second key, "expected value", as a syntax failure. A JsonValue
// and set-aside content see the whole map first: other types are "expected string or map", a
// map without exactly one key "expected map with a single key"; set-aside content also takes
// {"name": {}} for a unit variant.
template <class R, class T>
Result read_external(R& r, T& out, Token token) {
  constexpr auto table = enum_table_of<T>();
  const bool whole = !R::kFromText || r.set_aside();
  if (token == Token::String) {
    auto index = read_variant_name(r, table);
    if (!index) return failure(index.error());
    return with_variant(table, *index, [&](const auto& variant) -> Result {
      using V = std::decay_t<decltype(variant)>;
      if constexpr (V::form == VariantForm::Unit) {
        set_unit(out, variant);
        return {};
      } else {
        constexpr std::string_view expected =
            V::form == VariantForm::Struct ? "struct variant" : "newtype variant";
        return failure(r.locate(CodecError::invalid_type("unit variant", expected)));
      }
    });
  }
  if (token != Token::Object) {
    if constexpr (R::kFromText) {
      if (!whole) return failure(r.syntax_here(CodecError::Kind::ExpectedValue));
    }
    return wrong_type(r, token, "string or map");
  }
  if (whole && r.object_size() != 1)
    return failure(r.locate(CodecError::invalid_value("map", "map with a single key")));
  if (auto b = r.begin_object(); !b) return b;
  auto key = r.next_key();
  if (!key) return failure(key.error());
  if (!*key) {
    if constexpr (R::kFromText)
      return failure(r.syntax_here(CodecError::Kind::ExpectedValue));
    else
      return failure(CodecError::invalid_value("map", "map with a single key"));
  }
  auto index = variant_index(table, **key);
  if (!index) return failure(r.locate(CodecError::unknown_variant(**key, variant_names(table))));
  if (auto c = r.begin_value(); !c) return c;
  auto inner = r.peek();
  if (!inner) return failure(inner.error());
  Result result = with_variant(table, *index, [&](const auto& variant) -> Result {
    using V = std::decay_t<decltype(variant)>;
    if constexpr (V::form == VariantForm::Unit) {
      if (*inner == Token::Object && r.set_aside() && r.object_size() == 0) {
        if (auto e = r.skip(); !e) return e;
      } else if (*inner == Token::Null) {
        if (auto v = r.scalar(); !v) return failure(v.error());
      } else {
        return wrong_type(r, *inner, "unit");
      }
      set_unit(out, variant);
      return {};
    } else {
      using A = typename V::type;
      A data{};
      Result read_data;
      if constexpr (V::form == VariantForm::Struct)
        read_data = read_record(r, data, *inner, RecordName{table.name, variant.native});
      else
        read_data = codec::read(r, data);
      if (!read_data) return read_data;
      set_data<A>(out, std::move(data));
      return {};
    }
  });
  if (!result) return result;
  if constexpr (R::kFromText) {
    if (auto e = r.end_object(); !e) {
      if (e.error().kind() == CodecError::Kind::EofWhileParsingObject) return e;
      return failure(r.syntax_here(CodecError::Kind::ExpectedValue));
    }
    return {};
  } else {
    return r.end_object();
  }
}

// Internally tagged: the tag stands anywhere in the object, or first in the array. The other
// members (elements) are kept aside as bookmarks until the tag is known, then read as the
// variant's fields; their own failures are placed where they stand, the record's (missing
// field, length) after the object or array.
template <class R, class T>
Result read_internal(R& r, T& out, Token token) {
  constexpr auto table = enum_table_of<T>();
  using Bookmark = typename R::Bookmark;
  const bool by_index = table.takes_index && r.set_aside();
  auto record_name_of = [&](const auto& variant) {
    using V = std::decay_t<decltype(variant)>;
    if constexpr (V::form == VariantForm::Struct)
      return RecordName{table.name, variant.native};
    else
      return record_name<typename V::type>();
  };
  if (token == Token::Object) {
    if (auto b = r.begin_object(); !b) return b;
    std::optional<std::size_t> index;
    std::vector<std::pair<std::string, Bookmark>> rest;
    for (;;) {
      auto key = r.next_key();
      if (!key) return failure(key.error());
      if (!*key) break;
      if (**key == table.tag) {
        if (index) {
          (void)r.end_object();
          return failure(r.locate(CodecError::duplicate_field(table.tag)));
        }
        if (auto c = r.begin_value(); !c) return c;
        auto found = read_variant_name(r, table, by_index);
        if (!found) return failure(found.error());
        index = *found;
      } else {
        rest.emplace_back(std::move(**key), r.bookmark());
        if (auto c = r.begin_value(); !c) return c;
        if (auto s = r.skip(); !s) return s;
      }
    }
    if (auto e = r.end_object(); !e) return e;
    if (!index) return failure(r.locate(CodecError::missing_field(table.tag)));
    return with_variant(table, *index, [&](const auto& variant) -> Result {
      using V = std::decay_t<decltype(variant)>;
      if constexpr (V::form == VariantForm::Unit) {
        set_unit(out, variant);
        return {};
      } else {
        using A = typename V::type;
        A data{};
        SeenFields<A> seen{};
        for (const auto& [key, at] : rest) {
          auto member = r.replay(at);
          if (auto e = read_member(member, data, seen, key); !e)
            return failure(member.locate(std::move(e.error())));
        }
        if (auto e = settle_fields(r, data, seen); !e) return e;
        set_data<A>(out, std::move(data));
        return {};
      }
    });
  }
  if (token == Token::Array) {
    if (auto b = r.begin_array(); !b) return b;
    auto first = r.next_element();
    if (!first) return failure(first.error());
    if (!*first) {
      if (auto e = r.end_array(); !e) return e;
      return failure(r.locate(CodecError::missing_field(table.tag)));
    }
    auto index = read_variant_name(r, table, by_index);
    if (!index) return failure(index.error());
    std::vector<Bookmark> rest;
    for (;;) {
      auto more = r.next_element();
      if (!more) return failure(more.error());
      if (!*more) break;
      rest.push_back(r.bookmark());
      if (auto s = r.skip(); !s) return s;
    }
    if (auto e = r.end_array(); !e) return e;
    return with_variant(table, *index, [&](const auto& variant) -> Result {
      using V = std::decay_t<decltype(variant)>;
      if constexpr (V::form == VariantForm::Unit) {
        if (!rest.empty())
          return failure(
              r.locate(CodecError::invalid_length(rest.size(), sequence_length_text(0))));
        set_unit(out, variant);
        return {};
      } else {
        using A = typename V::type;
        constexpr std::size_t kCount = read_field_count(table_of<A>());
        A data{};
        std::size_t next = 0;
        Result result = read_fields_in_order(
            data, record_name_of(variant), [&](auto&& read_one, bool& more) -> Result {
              more = next < rest.size();
              if (!more) return {};
              auto element = r.replay(rest[next++]);
              auto e = read_one(element);
              if (!e) return failure(element.locate(std::move(e.error())));
              return {};
            });
        if (!result) return failure(r.locate(std::move(result.error())));
        if (rest.size() > kCount)
          return failure(
              r.locate(CodecError::invalid_length(rest.size(), sequence_length_text(kCount))));
        set_data<A>(out, std::move(data));
        return {};
      }
    });
  }
  return wrong_type(r, token, "internally tagged enum " + std::string(table.name));
}

// Untagged: the value is checked once (text) and then read as each variant in turn, from the
// start, until one reads it whole. An attempt reads set-aside content, and its failure, whatever
// it was, is dropped; only the last attempt may use up a JsonValue, as nothing reads it after.
template <class R, class T>
Result read_untagged(R& r, T& out, Token) {
  constexpr auto table = enum_table_of<T>();
  constexpr std::size_t kCount = variant_count(table);
  const auto at = r.bookmark();
  if (auto s = r.skip(); !s) return s;
  bool matched = find_alternative(table, [&](std::size_t i, const auto& variant) {
    using V = std::decay_t<decltype(variant)>;
    using A = typename V::type;
    R attempt = i + 1 == kCount ? r.replay(at) : r.replay_keeping(at);
    auto token = attempt.peek();
    if (!token) return false;
    A data{};
    if constexpr (V::form == VariantForm::Unit) {
      if (*token != Token::Null || !attempt.scalar()) return false;
    } else if constexpr (V::form == VariantForm::Struct) {
      if (!read_record(attempt, data, *token, RecordName{table.name, variant.native})) return false;
    } else {
      if (!codec::read(attempt, data)) return false;
    }
    set_data<A>(out, std::move(data));
    return true;
  });
  if (!matched) return failure(r.locate(CodecError::no_variant_matched(table.name)));
  return {};
}

template <class R, class T>
Result read_enumeration(R& r, T& out, Token token) {
  if constexpr (kUntagged<T>)
    return read_untagged(r, out, token);
  else if constexpr (kInternallyTagged<T>)
    return read_internal(r, out, token);
  else
    return read_external(r, out, token);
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
  } else if constexpr (std::is_same_v<T, Usize>) {
    return read_unsigned(r, out.value, *token, "usize");
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return read_unsigned(r, out, *token);
  } else if constexpr (std::is_same_v<T, Usize>) {
    return read_unsigned(r, out.value, *token, "usize");
  } else if constexpr (std::is_floating_point_v<T>) {
    return read_float(r, out, *token);
  } else if constexpr (IsVector<T>::value) {
    return read_list(r, out, *token);
  } else if constexpr (IsMap<T>::value) {
    return read_map(r, out, *token);
  } else if constexpr (Record<T>) {
    return read_record(r, out, *token, record_name<T>());
  } else if constexpr (Enumeration<T>) {
    return read_enumeration(r, out, *token);
  } else {
    static_assert(sizeof(T) == 0, "no codec kind for this type");
  }
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace detail {

template <class E>
std::string_view enum_name(E value) {
  constexpr auto table = enum_table_of<E>();
  for (const auto& [text, v] : table.variants)
    if (v == value) return text;
  return {};
}

// Whether a field marked omit_when_empty holds nothing, and so is not written.
template <class F, class M>
bool left_out(const F& f, const M& member) {
  if (!f.omit_empty) return false;
  if constexpr (IsOptional<M>::value)
    return !member.has_value();
  else if constexpr (IsVector<M>::value || IsMap<M>::value)
    return member.empty();
  else
    return false;
}

// Appends the members of a record: ',' before each unless it is the first of the object.
template <class T>
void write_fields_text(std::string& out, const T& value, bool first) {
  constexpr auto table = table_of<T>();
  find_field(table, [&](std::size_t, const auto& f) {
    if constexpr (!kSkipped<std::decay_t<decltype(f)>>) {
      if (left_out(f, value.*f.member)) return false;
      if (!first) out += ',';
      first = false;
      append_quoted(out, f.name);
      out += ':';
      with_written(f, value, [&](const auto& v) { codec::write_text(out, v); });
    }
    return false;
  });
}

template <class T>
void write_fields_value(JsonValue& out, const T& value) {
  constexpr auto table = table_of<T>();
  find_field(table, [&](std::size_t, const auto& f) {
    if constexpr (!kSkipped<std::decay_t<decltype(f)>>) {
      if (!left_out(f, value.*f.member))
        with_written(f, value,
                     [&](const auto& v) { out[std::string(f.name)] = codec::write_value(v); });
    }
    return false;
  });
}

// Calls fn(alternative, data) for the alternative that the sum holds; says whether one did.
template <class T, class Fn>
bool with_held(const T& value, Fn&& fn) {
  constexpr auto table = enum_table_of<T>();
  const auto& held = variant_of(value);
  return find_alternative(table, [&](std::size_t, const auto& a) {
    using A = typename std::decay_t<decltype(a)>::type;
    const A* data = std::get_if<A>(&held);
    if (!data) return false;
    fn(a, *data);
    return true;
  });
}

template <class T>
void write_sum_text(std::string& out, const T& value) {
  constexpr auto table = enum_table_of<T>();
  bool written = with_held(value, [&](const auto& a, const auto& data) {
    using V = std::decay_t<decltype(a)>;
    if constexpr (kUntagged<T>) {
      // Untagged: the data alone; a unit variant has none.
      if constexpr (V::form == VariantForm::Unit) {
        out += "null";
      } else if constexpr (V::form == VariantForm::Struct) {
        out += '{';
        write_fields_text(out, data, true);
        out += '}';
      } else {
        codec::write_text(out, data);
      }
    } else if constexpr (kInternallyTagged<T>) {
      // Internally tagged: the tag first, then the fields in declaration order.
      out += '{';
      append_quoted(out, table.tag);
      out += ':';
      append_quoted(out, a.name);
      if constexpr (V::form != VariantForm::Unit) write_fields_text(out, data, false);
      out += '}';
    } else if constexpr (V::form == VariantForm::Unit) {
      append_quoted(out, a.name);
    } else {
      out += '{';
      append_quoted(out, a.name);
      out += ':';
      if constexpr (V::form == VariantForm::Struct) {
        out += '{';
        write_fields_text(out, data, true);
        out += '}';
      } else {
        codec::write_text(out, data);
      }
      out += '}';
    }
  });
  if (!written) out += "null";  // valueless after a failed assignment
}

// The layout writer's counterparts of write_fields_text and write_sum_text.
template <class T>
void write_fields_layout(JsonText& w, const T& value) {
  constexpr auto table = table_of<T>();
  find_field(table, [&](std::size_t, const auto& f) {
    if constexpr (!kSkipped<std::decay_t<decltype(f)>>) {
      if (left_out(f, value.*f.member)) return false;
      w.key(f.name);
      with_written(f, value, [&](const auto& v) { codec::write_layout(w, v); });
    }
    return false;
  });
}

template <class T>
void write_record_layout(JsonText& w, const T& value) {
  w.open('{');
  write_fields_layout(w, value);
  w.close('}');
}

template <class T>
void write_sum_layout(JsonText& w, const T& value) {
  constexpr auto table = enum_table_of<T>();
  bool written = with_held(value, [&](const auto& a, const auto& data) {
    using V = std::decay_t<decltype(a)>;
    if constexpr (kUntagged<T>) {
      if constexpr (V::form == VariantForm::Unit)
        w.raw("null");
      else if constexpr (V::form == VariantForm::Struct)
        write_record_layout(w, data);
      else
        codec::write_layout(w, data);
    } else if constexpr (kInternallyTagged<T>) {
      w.open('{');
      w.key(table.tag);
      w.text(a.name);
      if constexpr (V::form != VariantForm::Unit) write_fields_layout(w, data);
      w.close('}');
    } else if constexpr (V::form == VariantForm::Unit) {
      w.text(a.name);
    } else {
      w.open('{');
      w.key(a.name);
      if constexpr (V::form == VariantForm::Struct)
        write_record_layout(w, data);
      else
        codec::write_layout(w, data);
      w.close('}');
    }
  });
  if (!written) w.raw("null");
}

template <class T>
JsonValue write_sum_value(const T& value) {
  constexpr auto table = enum_table_of<T>();
  JsonValue out = nullptr;
  with_held(value, [&](const auto& a, const auto& data) {
    using V = std::decay_t<decltype(a)>;
    if constexpr (kUntagged<T>) {
      if constexpr (V::form == VariantForm::Struct) {
        out = JsonValue::object();
        write_fields_value(out, data);
      } else if constexpr (V::form == VariantForm::Newtype) {
        out = codec::write_value(data);
      }
    } else if constexpr (kInternallyTagged<T>) {
      out = JsonValue::object();
      if constexpr (V::form != VariantForm::Unit) write_fields_value(out, data);
      out[std::string(table.tag)] = std::string(a.name);
    } else if constexpr (V::form == VariantForm::Unit) {
      out = std::string(a.name);
    } else {
      JsonValue inner;
      if constexpr (V::form == VariantForm::Struct) {
        inner = JsonValue::object();
        write_fields_value(inner, data);
      } else {
        inner = codec::write_value(data);
      }
      out = JsonValue::object();
      out[std::string(a.name)] = std::move(inner);
    }
  });
  return out;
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
  } else if constexpr (std::is_same_v<T, Usize>) {
    out += std::to_string(value.value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, Usize>) {
    out += std::to_string(value.value);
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
    std::string scratch;
    for (const auto& [key, member] : value) {
      if (!first) out += ',';
      first = false;
      append_quoted(out, map_key_text(key, scratch));
      out += ':';
      codec::write_text(out, member);
    }
    out += '}';
  } else if constexpr (Record<T>) {
    out += '{';
    write_fields_text(out, value, true);
    out += '}';
  } else if constexpr (Enumeration<T> && std::is_enum_v<T>) {
    append_quoted(out, enum_name(value));
  } else if constexpr (Enumeration<T>) {
    write_sum_text(out, value);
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
                       std::is_same_v<T, bool>) {
    return JsonValue(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    // JSON has no NaN or infinity: null, as the text form writes them.
    return std::isfinite(value) ? JsonValue(value) : JsonValue(nullptr);
  } else if constexpr (std::is_same_v<T, Usize>) {
    return JsonValue(value.value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return JsonValue(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_same_v<T, Usize>) {
    return JsonValue(value.value);
  } else if constexpr (IsVector<T>::value) {
    JsonValue out = JsonValue::array();
    for (const auto& element : value) out.push_back(codec::write_value(element));
    return out;
  } else if constexpr (IsMap<T>::value) {
    JsonValue out = JsonValue::object();
    std::string scratch;
    for (const auto& [key, member] : value)
      out[std::string(map_key_text(key, scratch))] = codec::write_value(member);
    return out;
  } else if constexpr (Record<T>) {
    JsonValue out = JsonValue::object();
    write_fields_value(out, value);
    return out;
  } else if constexpr (Enumeration<T> && std::is_enum_v<T>) {
    return JsonValue(std::string(enum_name(value)));
  } else if constexpr (Enumeration<T>) {
    return write_sum_value(value);
  } else {
    static_assert(sizeof(T) == 0, "no codec kind for this type");
  }
}

template <class T>
void write_layout(JsonText& w, const T& value) {
  using namespace detail;
  if constexpr (CustomKind<T>) {
    if constexpr (LaysOutItself<T>) {
      codec_write_layout(w, value);
    } else {
      std::string text;
      codec_write_text(text, value);
      w.raw(text);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (value)
      codec::write_layout(w, *value);
    else
      w.raw("null");
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    w.json(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.text(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.raw(value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, Usize>) {
    w.unsigned_int(value.value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.unsigned_int(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    std::string text;
    if constexpr (std::is_same_v<T, float>)
      append_f32(text, value);
    else
      append_f64(text, value);
    w.raw(text);
  } else if constexpr (IsVector<T>::value) {
    w.open('[');
    for (const auto& element : value) {
      w.element();
      codec::write_layout(w, element);
    }
    w.close(']');
  } else if constexpr (IsMap<T>::value) {
    w.open('{');
    std::string scratch;
    for (const auto& [key, member] : value) {
      w.key(map_key_text(key, scratch));
      codec::write_layout(w, member);
    }
    w.close('}');
  } else if constexpr (Record<T>) {
    write_record_layout(w, value);
  } else if constexpr (Enumeration<T> && std::is_enum_v<T>) {
    w.text(enum_name(value));
  } else if constexpr (Enumeration<T>) {
    write_sum_layout(w, value);
  } else {
    static_assert(sizeof(T) == 0, "no codec kind for this type");
  }
}

// ---------------------------------------------------------------------------------------------
// Entry points

//! Decodes JSON text: the whole text is one value of T, with white space around it only.
//! `options` say how deep a skipped value may nest (see ReadOptions); by default it counts.
template <class T>
std::expected<T, CodecError> from_text(std::string_view text, ReadOptions options = {}) {
  TextReader reader(text, options);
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

//! The declaration index of the variant of T (a sum, or an enumeration of unit variants) that
//! `tag` names, the way an internally tagged sum reads its tag: a string naming a variant, else
//! "invalid type: ..., expected variant identifier" or "unknown variant `x`, expected ...". For
//! readers that take a record's tag apart from the record.
template <class T>
std::expected<std::size_t, CodecError> variant_index_from_value(JsonValue tag) {
  static_assert(Enumeration<T>, "a sum or an enumeration with a codec table");
  ValueReader reader(tag);
  constexpr auto table = detail::enum_table_of<T>();
  return detail::read_variant_name(reader, table);
}

//! The JSON value of T: records as objects, absent optional fields as null (or left out).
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

//! Pretty JSON text of T: to_text's tokens in JsonText's pretty layout, with no line feed after
//! the last bracket. JSON values are laid out recursively: check deep ones first (NestingCheck).
template <class T>
std::string to_pretty_text(const T& value) {
  std::string out;
  JsonText w(out, true);
  codec::write_layout(w, value);
  return out;
}

}  // namespace vornek::codec
