#pragma once
// JSON values between JavaScript and native code.
//
// Not JSON.stringify: values that JSON text would silently drop or turn into null (undefined
// array elements, functions, symbols, NaN, infinities) are errors; whole numbers are sorted
// into integer and float kinds by range; big integers become integers or decimal text. Values
// nested deeper than kMaxJsonDepth (cyclic ones included) fail instead of exhausting the stack.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <unordered_map>

#include "napi/values/primitives.hpp"

namespace vornek::napi {

using JsonValue = nlohmann::json;
//! JSON values by name, unordered (its object's property order is unspecified).
using JsonMap = std::unordered_map<std::string, JsonValue>;

inline constexpr int kMaxJsonDepth = 128;

//! from_napi<JsonValue> of a value that stands `depth` levels deep in the value being read (its
//! limit counts from the outermost value).
Result<JsonValue> json_from_js_at(napi_env env, napi_value value, int depth);

template <>
struct FromNapiValue<JsonValue> {
  static Result<JsonValue> from_napi_value(napi_env env, napi_value value);
};
template <>
struct ToNapiValue<JsonValue> {
  static Result<napi_value> to_napi_value(napi_env env, const JsonValue& value);
};
template <>
struct ToNapiValue<JsonMap> {
  static Result<napi_value> to_napi_value(napi_env env, const JsonMap& map);
};

}  // namespace vornek::napi
