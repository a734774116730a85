#pragma once
// String enumerations: a native enumeration whose JavaScript form is one of a fixed set of
// strings. Specialise StringEnum<E> and FromNapiValue / ToNapiValue work for E:
//
//   template <> struct napi::StringEnum<JoinStrategy> {
//     static constexpr std::string_view kName = "JsJoinStrategy";
//     static constexpr std::array<std::pair<std::string_view, JoinStrategy>, 2> kVariants{
//         {{"WaitAll", JoinStrategy::WaitAll}, {"FirstCompletes", JoinStrategy::FirstCompletes}}};
//   };
//   auto join = napi::from_napi<JoinStrategy>(env, value);
//
// Reading: a value that is no string fails with "Failed to convert napi value into enum `E`. "
// + the string converter's error as "Status, reason" (status kept); a string that equals no
// variant byte for byte fails with "value `text` does not match any variant of enum `E`"
// (InvalidArg). Writing: the variant's string.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "napi/values/primitives.hpp"

namespace vornek::napi {

template <class E>
struct StringEnum;

template <class E>
concept StringEnumeration = requires {
  { StringEnum<E>::kName } -> std::convertible_to<std::string_view>;
  StringEnum<E>::kVariants;
};

//! The index of the variant text that `value` equals, with the errors above.
Result<std::size_t> read_string_enum(napi_env env, napi_value value, std::string_view enum_name,
                                     std::span<const std::string_view> texts);

namespace detail {
template <class E>
constexpr auto string_enum_texts() {
  constexpr auto& variants = StringEnum<E>::kVariants;
  std::array<std::string_view, variants.size()> texts{};
  for (std::size_t i = 0; i < variants.size(); ++i) texts[i] = variants[i].first;
  return texts;
}
}  // namespace detail

//! The string of `value`; empty for a value that is not listed.
template <StringEnumeration E>
constexpr std::string_view string_enum_text(E value) {
  for (const auto& [text, variant] : StringEnum<E>::kVariants)
    if (variant == value) return text;
  return {};
}

//! One property of an exported enumeration object: its key (NUL-terminated, as string literals
//! are) and its value.
struct EnumerationEntry {
  std::string_view key;
  std::string_view value;
};

//! The exported object of an enumeration whose keys differ from their values ("Failed" holding
//! "failed"): the properties in the given order, with the attributes below.
Result<napi_value> enumeration_object(napi_env env, std::span<const EnumerationEntry> entries);

//! The exported object of an enumeration: each text is both a key and its value, defined at once
//! with the default attributes (read-only, not enumerable, not configurable); the strings are
//! made first, then the object ("Failed to create object", "Failed to define properties"). The
//! texts must end in NUL (string literals do).
Result<napi_value> enumeration_object(napi_env env, std::span<const std::string_view> texts);

//! The same for the texts of E, in table order.
template <StringEnumeration E>
Result<napi_value> enumeration_object(napi_env env) {
  static constexpr auto kTexts = detail::string_enum_texts<E>();
  return enumeration_object(env, kTexts);
}

template <StringEnumeration E>
struct FromNapiValue<E> {
  static Result<E> from_napi_value(napi_env env, napi_value value) {
    static constexpr auto kTexts = detail::string_enum_texts<E>();
    auto index = read_string_enum(env, value, StringEnum<E>::kName, kTexts);
    if (!index) return std::unexpected(std::move(index.error()));
    return StringEnum<E>::kVariants[*index].second;
  }
};

template <StringEnumeration E>
struct ToNapiValue<E> {
  static Result<napi_value> to_napi_value(napi_env env, E value) {
    return to_napi(env, string_enum_text(value));
  }
};

}  // namespace vornek::napi
