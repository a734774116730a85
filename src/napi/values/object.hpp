#pragma once
// JavaScript objects and arrays seen from native code, optional fields, lists and maps.
//
// Optional values: reading a field, only undefined (or a missing property) is absent; null goes
// to the field type's conversion (and so fails for every type but JSON and raw values).
// Writing one with the optional writers, absent becomes null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "napi/values/function.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::napi {

//! The enumerable string keys of an object, own and inherited, in JavaScript's order, as the
//! values JavaScript listed them (Object::property_keys). Reading a property through its listed
//! key spares making the key again from its text, which matters where every object a step
//! returns is read.
class PropertyKeys {
 public:
  std::uint32_t size() const { return length_; }
  //! The key at `index` (below size()).
  Result<napi_value> key(std::uint32_t index) const {
    napi_value key;
    napi_status status = sys::napi_get_element(env_, names_, index, &key);
    if (status != napi_ok) return std::unexpected(Error(map_status(status)));
    return key;
  }

 private:
  friend class Object;
  PropertyKeys(napi_env env, napi_value names, std::uint32_t length)
      : env_(env), names_(names), length_(length) {}
  napi_env env_;
  napi_value names_;
  std::uint32_t length_;
};

class Object {
 public:
  Object(napi_env env, napi_value value) : env_(env), value_(value) {}

  napi_env env() const { return env_; }
  napi_value value() const { return value_; }

  //! A new empty object; "Failed to create napi Object".
  static Result<Object> create(napi_env env);
  //! A new object with all `descriptors` defined at once ("Failed to create object",
  //! "Failed to define properties").
  static Result<Object> with_properties(napi_env env,
                                        const std::vector<napi_property_descriptor>& descriptors);

  //! The property `name`, and whether it is present (anything but undefined).
  Result<std::pair<bool, napi_value>> get_field(std::string_view name) const;
  Result<void> set_field(std::string_view name, napi_value value) const;
  //! Enumerable string keys, own and inherited, in JavaScript's order ("Failed to get property
  //! names of given object", "Failed to get Array length").
  Result<PropertyKeys> property_keys() const;
  //! The texts of property_keys.
  Result<std::vector<std::string>> property_names() const;
  //! Calls `visit(std::string name, napi_value value)`, which answers Result<void>, for each key
  //! of property_keys in order, with the key's text and the property read through that key;
  //! properties whose value is undefined are skipped. Stops at the first error, visit's own
  //! answered unchanged.
  template <class Visit>
  Result<void> for_each_field(Visit&& visit) const;
  //! A named property checked to be of `expected` type.
  Result<napi_value> get_named_property(std::string_view name, ValueType expected) const;
  Result<bool> has_named_property(std::string_view name) const;
  //! By any key value (e.g. a symbol): absent when undefined or null.
  Result<std::optional<napi_value>> get_by_key(napi_value key) const;

  //! Optional field of type T: absent when undefined; null and other values go to T's
  //! conversion.
  template <class T>
  Result<std::optional<T>> get(std::string_view name) const {
    auto field = get_field(name);
    if (!field) return std::unexpected(std::move(field.error()));
    if (!field->first) return std::optional<T>();
    auto value = from_napi<T>(env_, field->second);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }
  //! The raw value of an optional field (null is present).
  Result<std::optional<napi_value>> get_raw(std::string_view name) const;

  //! Converts `value` and sets it as property `name`.
  template <class T>
  Result<void> set(std::string_view name, T&& value) const {
    auto converted = to_napi(env_, std::forward<T>(value));
    if (!converted) return std::unexpected(std::move(converted.error()));
    return set_field(name, *converted);
  }
  //! Sets `name`: null when absent, the converted value otherwise.
  template <class T>
  Result<void> set_optional(std::string_view name, std::optional<T> value) const {
    napi_value converted;
    if (value) {
      auto made = to_napi(env_, std::move(*value));
      if (!made) return std::unexpected(std::move(made.error()));
      converted = *made;
    } else {
      auto null = get_null(env_);
      if (!null) return std::unexpected(std::move(null.error()));
      converted = *null;
    }
    return set_field(name, converted);
  }

  //! null; "Failed to convert rust type `Option<T>` into napi value".
  static Result<napi_value> get_null(napi_env env);

 private:
  //! "Failed to get property with field `name`". Reading from null or undefined makes the host
  //! throw its own TypeError ("Cannot convert undefined or null to object"), which would replace
  //! this error, and the record and key a reader adds to it, at the boundary; it is cleared here.
  Error field_failure(napi_status status, std::string_view name) const;
  //! `message` for a failed read of this object, the host's TypeError cleared as above.
  Error read_failure(napi_status status, std::string message) const;

  napi_env env_;
  napi_value value_;
};

template <class Visit>
Result<void> Object::for_each_field(Visit&& visit) const {
  auto keys = property_keys();
  if (!keys) return std::unexpected(std::move(keys.error()));
  for (std::uint32_t i = 0; i < keys->size(); ++i) {
    auto key = keys->key(i);
    if (!key) return std::unexpected(std::move(key.error()));
    auto name = from_napi<std::string>(env_, *key);
    if (!name) return std::unexpected(std::move(name.error()));
    napi_value field;
    napi_status status = sys::napi_get_property(env_, value_, *key, &field);
    if (status != napi_ok) return std::unexpected(field_failure(status, *name));
    auto type = type_of(env_, field);
    if (!type) return std::unexpected(std::move(type.error()));
    if (*type == ValueType::Undefined) continue;
    if (auto visited = visit(std::move(*name), field); !visited) return visited;
  }
  return {};
}

class Array {
 public:
  static constexpr std::uint32_t kReserveAhead = 1024;

  //! A new array of `length`; "Failed to create napi Array".
  static Result<Array> create(napi_env env, std::uint32_t length);
  //! An array's length; "Failed to get Array length" (ArrayExpected for non-arrays).
  static Result<Array> from_value(napi_env env, napi_value value);

  Result<void> set_element(std::uint32_t index, napi_value value);
  Result<napi_value> get_element(std::uint32_t index) const;

  napi_value value() const { return value_; }
  std::uint32_t length() const { return length_; }
  //! How many elements a reader may reserve room for up front: the length is the caller's, and a
  //! sparse array can claim billions of elements it does not hold.
  std::uint32_t reserve_hint() const { return length_ < kReserveAhead ? length_ : kReserveAhead; }

 private:
  Array(napi_env env, napi_value value, std::uint32_t length)
      : env_(env), value_(value), length_(length) {}
  napi_env env_;
  napi_value value_;
  std::uint32_t length_;
};

//! `name` as a property key ("Failed to create property key with `{name}`").
Result<napi_value> property_key(napi_env env, std::string_view name);

//! A property descriptor for Object::with_properties: writable, enumerable, configurable.
inline napi_property_descriptor data_property(const char* name, napi_value value) {
  return napi_property_descriptor{
      name,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      value,
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable),
      nullptr};
}

// Lists become arrays of the same order; arrays become lists read at their length.
template <class T>
struct FromNapiValue<std::vector<T>> {
  static Result<std::vector<T>> from_napi_value(napi_env env, napi_value value) {
    auto array = Array::from_value(env, value);
    if (!array) return std::unexpected(std::move(array.error()));
    std::vector<T> out;
    out.reserve(array->reserve_hint());
    for (std::uint32_t i = 0; i < array->length(); ++i) {
      auto element = array->get_element(i);
      if (!element) return std::unexpected(std::move(element.error()));
      auto converted = from_napi<T>(env, *element);
      if (!converted) return std::unexpected(std::move(converted.error()));
      out.push_back(std::move(*converted));
    }
    return out;
  }
};

template <class T>
struct ToNapiValue<std::vector<T>> {
  static Result<napi_value> to_napi_value(napi_env env, std::vector<T> list) {
    auto array = Array::create(env, static_cast<std::uint32_t>(list.size()));
    if (!array) return std::unexpected(std::move(array.error()));
    for (std::uint32_t i = 0; i < list.size(); ++i) {
      auto element = to_napi(env, std::move(list[i]));
      if (!element) return std::unexpected(std::move(element.error()));
      if (auto set = array->set_element(i, *element); !set)
        return std::unexpected(std::move(set.error()));
    }
    return array->value();
  }
};

//! A dictionary of texts (prompt variables, headers): undefined values are skipped.
using StringMap = std::unordered_map<std::string, std::string>;

template <>
struct FromNapiValue<StringMap> {
  static Result<StringMap> from_napi_value(napi_env env, napi_value value);
};

}  // namespace vornek::napi
