#include "napi/values/json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>

#include "common/scratch_array.hpp"
#include "napi/values/bigint.hpp"
#include "napi/values/object.hpp"
#include "napi/values/object_factory.hpp"

namespace vornek::napi {
namespace {

Error too_deep() {
  return Error(
      Status::InvalidArg,
      fmt::format("Value nested deeper than {} levels (or cyclic) cannot be converted to JSON",
                  kMaxJsonDepth));
}

Error unrepresentable(std::string_view what) {
  return Error(Status::InvalidArg, fmt::format("{} cannot be represented as a JsonValue", what));
}

Result<JsonValue> number_to_json(double x) {
  if (!std::isfinite(x)) {
    return std::unexpected(
        Error(Status::InvalidArg, "Failed to convert js number to JsonValue::Number"));
  }
  if (std::trunc(x) == x) {
    if (x >= 0 && x <= 4294967295.0)
      return JsonValue(static_cast<std::uint64_t>(x));  // -0 becomes 0
    if (x >= -2147483648.0 && x <= -1) return JsonValue(static_cast<std::int64_t>(x));
  }
  return JsonValue(x);
}

Result<JsonValue> bigint_to_json(napi_env env, napi_value value) {
  auto big = from_napi<BigInt>(env, value);
  if (!big) return std::unexpected(std::move(big.error()));
  if (big->words.size() == 1) {
    std::uint64_t w = big->words[0];
    if (!big->sign_bit) return JsonValue(w);
    if (w <= (1ull << 63)) {
      return JsonValue(w == (1ull << 63) ? INT64_MIN : -static_cast<std::int64_t>(w));
    }
  }
  auto text = coerce_to_string(env, value);
  if (!text) return std::unexpected(std::move(text.error()));
  return JsonValue(std::move(*text));
}

Result<JsonValue> from_js(napi_env env, napi_value value, int depth);

Result<JsonValue> array_from_js(napi_env env, napi_value value, int depth) {
  auto array = Array::from_value(env, value);
  if (!array) return std::unexpected(std::move(array.error()));
  JsonValue out = JsonValue::array();
  out.get_ref<JsonValue::array_t&>().reserve(array->reserve_hint());
  for (std::uint32_t i = 0; i < array->length(); ++i) {
    auto element = array->get_element(i);
    if (!element) return std::unexpected(std::move(element.error()));
    auto converted = from_js(env, *element, depth + 1);
    if (!converted) return std::unexpected(std::move(converted.error()));
    out.push_back(std::move(*converted));
  }
  return out;
}

// Undefined properties are left out, as JSON.stringify leaves them out.
Result<JsonValue> object_from_js(napi_env env, napi_value value, int depth) {
  JsonValue out = JsonValue::object();
  auto read = Object(env, value).for_each_field([&](std::string name, napi_value field) {
    auto converted = from_js(env, field, depth + 1);
    if (!converted) return Result<void>(std::unexpected(std::move(converted.error())));
    out[std::move(name)] = std::move(*converted);
    return Result<void>();
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

Result<JsonValue> from_js(napi_env env, napi_value value, int depth) {
  if (depth >= kMaxJsonDepth) return std::unexpected(too_deep());
  auto type = type_of(env, value);
  if (!type) return std::unexpected(std::move(type.error()));
  switch (*type) {
    case ValueType::Undefined:
      return std::unexpected(unrepresentable("undefined"));
    case ValueType::Null:
      return JsonValue(nullptr);
    case ValueType::Boolean: {
      auto b = from_napi<bool>(env, value);
      if (!b) return std::unexpected(std::move(b.error()));
      return JsonValue(*b);
    }
    case ValueType::Number: {
      auto x = from_napi<double>(env, value);
      if (!x) return std::unexpected(std::move(x.error()));
      return number_to_json(*x);
    }
    case ValueType::String: {
      auto s = from_napi<std::string>(env, value);
      if (!s) return std::unexpected(std::move(s.error()));
      return JsonValue(std::move(*s));
    }
    case ValueType::Symbol:
      return std::unexpected(unrepresentable("JS symbols"));
    case ValueType::Object: {
      bool is_array = false;
      napi_status status = sys::napi_is_array(env, value, &is_array);
      if (status != napi_ok)
        return std::unexpected(
            napi_failure(status, "Failed to detect whether given js is an array"));
      return is_array ? array_from_js(env, value, depth) : object_from_js(env, value, depth);
    }
    case ValueType::Function:
      return std::unexpected(unrepresentable("JS functions"));
    case ValueType::External:
      return std::unexpected(unrepresentable("External JS objects"));
    case ValueType::BigInt:
      return bigint_to_json(env, value);
    case ValueType::Unknown:
      break;
  }
  return std::unexpected(unrepresentable("Unknown JS variables"));
}

Result<napi_value> bigint_words(napi_env env, bool negative, std::uint64_t magnitude) {
  napi_value out;
  napi_status status = sys::napi_create_bigint_words(env, negative ? 1 : 0, 1, &magnitude, &out);
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  return out;
}

constexpr std::int64_t kMaxSafeInteger = 9007199254740991;

Result<napi_value> number_to_js(napi_env env, const JsonValue& value) {
  if (value.is_number_float()) return to_napi(env, value.get<double>());
  if (value.is_number_unsigned()) {
    std::uint64_t u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(kMaxSafeInteger))
      return to_napi(env, static_cast<std::int64_t>(u));
    return bigint_words(env, false, u);
  }
  std::int64_t n = value.get<std::int64_t>();
  if (n >= -kMaxSafeInteger && n <= kMaxSafeInteger) return to_napi(env, n);
  std::uint64_t magnitude =
      n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  return bigint_words(env, n < 0, magnitude);
}

Result<napi_value> to_js(napi_env env, const JsonValue& value, int depth);

// Every key is defined as an own data property, as JSON.parse makes it: a setter that
// Object.prototype may have is not run, and a "__proto__" key is a key, not the prototype.
// Objects of a few keys are made by their key list's factory (values/object_factory.hpp): one
// call, where defining the keys one by one moves the object through a new shape for each key.
constexpr std::size_t kFactoryMaxKeys = 16;

// The object of `members` (pairs of key and JSON value), its keys in their order. Each value is
// converted once, whichever way the object is then made.
template <class Members>
Result<napi_value> object_to_js(napi_env env, const Members& members, int depth) {
  common::ScratchArray<napi_property_descriptor, kFactoryMaxKeys> scratch(members.size());
  napi_property_descriptor* properties = scratch.data();
  bool by_factory = members.size() <= kFactoryMaxKeys;
  std::size_t count = 0;
  for (const auto& [key, element] : members) {
    auto converted = to_js(env, element, depth + 1);
    if (!converted) return std::unexpected(std::move(converted.error()));
    properties[count++] = data_property(key.c_str(), *converted);
    by_factory = by_factory && factory_key(key);
  }
  if (by_factory) {
    auto made = object_from_factory(env, {properties, count}, KeyListSource::Data);
    if (made) return std::move(*made);
  }
  // Defined at once, the keys given as values, which may hold any text (a NUL included).
  std::vector<napi_property_descriptor> defined(properties, properties + count);
  std::size_t index = 0;
  for (const auto& member : members) {
    auto name = property_key(env, member.first);
    if (!name) return std::unexpected(std::move(name.error()));
    defined[index].utf8name = nullptr;
    defined[index++].name = *name;
  }
  auto object = Object::with_properties(env, defined);
  if (!object) return std::unexpected(std::move(object.error()));
  return object->value();
}

Result<napi_value> to_js(napi_env env, const JsonValue& value, int depth) {
  if (depth >= kMaxJsonDepth) return std::unexpected(too_deep());
  napi_value out;
  napi_status status;
  switch (value.type()) {
    case JsonValue::value_t::null:
    case JsonValue::value_t::discarded:
      status = sys::napi_get_null(env, &out);
      if (status != napi_ok)
        return std::unexpected(napi_failure(status, "Failed to create napi null value"));
      return out;
    case JsonValue::value_t::boolean:
      return to_napi(env, value.get<bool>());
    case JsonValue::value_t::number_integer:
    case JsonValue::value_t::number_unsigned:
    case JsonValue::value_t::number_float:
      return number_to_js(env, value);
    case JsonValue::value_t::string:
      return to_napi(env, value.get_ref<const std::string&>());
    case JsonValue::value_t::binary:
      return std::unexpected(
          Error(Status::InvalidArg, "binary JSON values cannot be converted to JavaScript"));
    case JsonValue::value_t::array: {
      auto array = Array::create(env, static_cast<std::uint32_t>(value.size()));
      if (!array) return std::unexpected(std::move(array.error()));
      std::uint32_t index = 0;
      for (const JsonValue& element : value) {
        auto converted = to_js(env, element, depth + 1);
        if (!converted) return std::unexpected(std::move(converted.error()));
        if (auto set = array->set_element(index++, *converted); !set)
          return std::unexpected(std::move(set.error()));
      }
      return array->value();
    }
    case JsonValue::value_t::object:
      return object_to_js(env, value.get_ref<const JsonValue::object_t&>(), depth);
  }
  return std::unexpected(Error(Status::InvalidArg, "unknown JSON value kind"));
}

}  // namespace

Result<JsonValue> json_from_js_at(napi_env env, napi_value value, int depth) {
  return from_js(env, value, depth);
}

Result<JsonValue> FromNapiValue<JsonValue>::from_napi_value(napi_env env, napi_value value) {
  return from_js(env, value, 0);
}

Result<napi_value> ToNapiValue<JsonValue>::to_napi_value(napi_env env, const JsonValue& value) {
  return to_js(env, value, 0);
}

Result<napi_value> ToNapiValue<JsonMap>::to_napi_value(napi_env env, const JsonMap& map) {
  return object_to_js(env, map, 0);
}

}  // namespace vornek::napi
