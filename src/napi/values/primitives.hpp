#pragma once
// The conversion pair of every native type that crosses the boundary, and its members for
// numbers, booleans, text and undefined.
//
//   FromNapiValue<T>::from_napi_value(env, value) -> Result<T>
//   ToNapiValue<T>::to_napi_value(env, T)         -> Result<napi_value>
//
// Everything here runs on the JavaScript thread of `env`.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "napi/error.hpp"

namespace vornek::napi {

template <class T>
struct FromNapiValue;
template <class T>
struct ToNapiValue;

template <class T>
Result<T> from_napi(napi_env env, napi_value value) {
  return FromNapiValue<T>::from_napi_value(env, value);
}

template <class T>
Result<napi_value> to_napi(napi_env env, T&& value) {
  return ToNapiValue<std::remove_cvref_t<T>>::to_napi_value(env, std::forward<T>(value));
}

//! The undefined value as a native type.
struct Undefined {};

//! A JavaScript value passed through unchanged (valid in the current handle scope).
struct RawValue {
  napi_value value;
};

// Numbers and booleans.
template <>
struct FromNapiValue<double> {
  static Result<double> from_napi_value(napi_env, napi_value);
};
template <>
struct FromNapiValue<std::int32_t> {
  static Result<std::int32_t> from_napi_value(napi_env, napi_value);
};
template <>
struct FromNapiValue<std::int64_t> {
  static Result<std::int64_t> from_napi_value(napi_env, napi_value);
};
template <>
struct FromNapiValue<std::uint32_t> {
  static Result<std::uint32_t> from_napi_value(napi_env, napi_value);
};
template <>
struct FromNapiValue<std::uint16_t> {
  static Result<std::uint16_t> from_napi_value(napi_env, napi_value);
};
template <>
struct FromNapiValue<bool> {
  static Result<bool> from_napi_value(napi_env, napi_value);
};
template <>
struct FromNapiValue<std::string> {
  static Result<std::string> from_napi_value(napi_env, napi_value);
};

template <>
struct ToNapiValue<double> {
  static Result<napi_value> to_napi_value(napi_env, double);
};
template <>
struct ToNapiValue<std::uint32_t> {
  static Result<napi_value> to_napi_value(napi_env, std::uint32_t);
};
template <>
struct ToNapiValue<bool> {
  static Result<napi_value> to_napi_value(napi_env, bool);
};
template <>
struct ToNapiValue<std::string> {
  static Result<napi_value> to_napi_value(napi_env, const std::string&);
};
//! Borrowed text; its failure says "&str".
template <>
struct ToNapiValue<std::string_view> {
  static Result<napi_value> to_napi_value(napi_env, std::string_view);
};
template <>
struct ToNapiValue<Undefined> {
  static Result<napi_value> to_napi_value(napi_env, Undefined);
};
template <>
struct ToNapiValue<std::int32_t> {
  static Result<napi_value> to_napi_value(napi_env, std::int32_t);
};
template <>
struct ToNapiValue<std::int64_t> {
  static Result<napi_value> to_napi_value(napi_env, std::int64_t);
};
template <>
struct ToNapiValue<RawValue> {
  static Result<napi_value> to_napi_value(napi_env, RawValue raw) { return raw.value; }
};

//! napi_typeof; a failure carries an empty reason.
Result<ValueType> type_of(napi_env env, napi_value value);
Result<napi_value> get_undefined(napi_env env);
//! The global object; "Get global object from Env failed".
Result<napi_value> get_global(napi_env env);
//! The global `Symbol.asyncIterator`, the key of the async iteration protocol.
Result<napi_value> async_iterator_symbol(napi_env env);

//! The UTF-8 bytes of a value known to be a string (two Node-API calls, one allocation).
Result<std::string> read_string_unchecked(napi_env env, napi_value value);
//! Checks that `bytes` are valid UTF-8; InvalidArg with the decoder's text when not.
Result<void> check_utf8(std::string_view bytes);
//! String(value) as text; "Failed to coerce to string".
Result<std::string> coerce_to_string(napi_env env, napi_value value);
//! How text conversion errors show a value: "Number 42 ", "Object {}", "function f(..) ", …
Result<std::string> describe_value(napi_env env, napi_value value);
//! Fails with "Expect value to be String, but received {type}" unless `value` is a string.
Result<void> validate_string(napi_env env, napi_value value);
//! Fails with "Expect value to be {expected}, but received {actual}" unless the type matches.
Result<void> validate_type(napi_env env, napi_value value, ValueType expected);

}  // namespace vornek::napi
