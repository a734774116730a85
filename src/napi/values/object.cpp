/*
 * Implements the parts of Object and Array that are not templates, as thin steps over Node-API
 * calls whose failed statuses become error values instead of C++ exceptions. Reading or writing a
 * field by name first makes a JavaScript key with property_key, then uses that key on the held
 * value; the *_named_property calls pass a C string instead. Failed field reads and key listings
 * go through read_failure, which may clear a pending JavaScript exception. Objects and arrays hold
 * just the environment and a raw handle, so they are usable only while that handle is.
 */
#include "napi/values/object.hpp"

#include <fmt/format.h>

namespace vornek::napi {
namespace {

// Tells whether the bytes mean the same text in Latin-1 and UTF-8, which holds only below 0x80.
// The cast matters where char is signed: there 0xC3 would be negative and pass the test. An empty
// name counts as ASCII.
bool ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

Result<napi_value> property_key(napi_env env, std::string_view name) {
  napi_value key;
  // The Latin-1 function pointer is null when the host does not provide it, so it is tested before
  // use. A name such as "é" (bytes C3 A9) must take the UTF-8 route, since Latin-1 would read it
  // as two characters. Both calls take an explicit length, so a NUL inside the name is kept.
  napi_status status =
      sys::node_api_create_property_key_latin1 != nullptr && ascii(name)
          ? sys::node_api_create_property_key_latin1(env, name.data(), name.size(), &key)
          : sys::napi_create_string_utf8(env, name.data(), name.size(), &key);
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, fmt::format("Failed to create property key with `{}`", name)));
  }
  return key;
}

namespace {

// NUL-terminated form of a name for the *_named_property calls.
Result<std::string> c_name(std::string_view name) {
  // A C string ends at its first NUL, so "a\0b" would silently look up "a"; such a name is refused
  // with the NUL's position.
  if (auto nul = name.find('\0'); nul != std::string_view::npos)
    return std::unexpected(Error::from_nul_error(nul));
  // The copy supplies the terminator, which a string_view does not promise.
  return std::string(name);
}

}  // namespace

Result<Object> Object::create(napi_env env) {
  napi_value value;
  napi_status status = sys::napi_create_object(env, &value);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Failed to create napi Object"));
  return Object(env, value);
}

Result<Object> Object::with_properties(napi_env env,
                                       const std::vector<napi_property_descriptor>& descriptors) {
  napi_value value;
  napi_status status = sys::napi_create_object(env, &value);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to create object"));
  status = sys::napi_define_properties(env, value, descriptors.size(), descriptors.data());
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Failed to define properties"));
  return Object(env, value);
}

Result<napi_value> Object::get_null(napi_env env) {
  napi_value value;
  napi_status status = sys::napi_get_null(env, &value);
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, "Failed to convert rust type `Option<T>` into napi value"));
  }
  return value;
}

// A missing property and one holding undefined look alike here: both give false, paired with the
// undefined value. Null gives true.
Result<std::pair<bool, napi_value>> Object::get_field(std::string_view name) const {
  auto key = property_key(env_, name);
  if (!key) return std::unexpected(std::move(key.error()));
  napi_value value;
  napi_status status = sys::napi_get_property(env_, value_, *key, &value);
  if (status != napi_ok) return std::unexpected(field_failure(status, name));
  auto type = type_of(env_, value);
  if (!type) return std::unexpected(std::move(type.error()));
  return std::pair{*type != ValueType::Undefined, value};
}

Result<void> Object::set_field(std::string_view name, napi_value value) const {
  auto key = property_key(env_, name);
  if (!key) return std::unexpected(std::move(key.error()));
  napi_status status = sys::napi_set_property(env_, value_, *key, value);
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, fmt::format("Failed to set property with field `{}`", name)));
  }
  return {};
}

Error Object::field_failure(napi_status status, std::string_view name) const {
  return read_failure(status, fmt::format("Failed to get property with field `{}`", name));
}

// The type is looked at only after a read has failed, so successful reads pay nothing for it. For
// any other kind of value, as when a getter throws, the status is kept and the pending exception
// stays in place.
Error Object::read_failure(napi_status status, std::string message) const {
  auto type = type_of(env_, value_);
  if (type && (*type == ValueType::Null || *type == ValueType::Undefined)) {
    napi_value ignored;
    (void)sys::napi_get_and_clear_last_exception(env_, &ignored);
    status = napi_object_expected;
  }
  return napi_failure(status, std::move(message));
}

Result<PropertyKeys> Object::property_keys() const {
  napi_value names;
  napi_status status = sys::napi_get_property_names(env_, value_, &names);
  if (status != napi_ok)
    return std::unexpected(read_failure(status, "Failed to get property names of given object"));
  // The length is taken once from the listed names, so keys added to the object afterwards are not
  // visited.
  std::uint32_t length = 0;
  status = sys::napi_get_array_length(env_, names, &length);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to get Array length"));
  return PropertyKeys(env_, names, length);
}

Result<std::vector<std::string>> Object::property_names() const {
  auto keys = property_keys();
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::vector<std::string> out;
  out.reserve(keys->size());
  for (std::uint32_t i = 0; i < keys->size(); ++i) {
    auto key = keys->key(i);
    if (!key) return std::unexpected(std::move(key.error()));
    auto text = from_napi<std::string>(env_, *key);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

// A missing property reads as undefined, so it is reported as a type mismatch unless Undefined is
// what the caller expects.
Result<napi_value> Object::get_named_property(std::string_view name, ValueType expected) const {
  auto key = c_name(name);
  if (!key) return std::unexpected(std::move(key.error()));
  napi_value value;
  napi_status status = sys::napi_get_named_property(env_, value_, key->c_str(), &value);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "get_named_property error"));
  if (auto valid = validate_type(env_, value, expected); !valid) {
    // Only the reason is reworded to name the property; the rest of the validation error is passed
    // on as it was.
    Error error = std::move(valid.error());
    error.reason = fmt::format("Object property '{}' type mismatch. {}", name, error.reason);
    return std::unexpected(std::move(error));
  }
  return value;
}

// Asks about existence, not value: a property that holds undefined answers true here, though
// get_field would call it absent. Inherited properties count too.
Result<bool> Object::has_named_property(std::string_view name) const {
  auto key = c_name(name);
  if (!key) return std::unexpected(std::move(key.error()));
  bool has = false;
  napi_status status = sys::napi_has_named_property(env_, value_, key->c_str(), &has);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "has_named_property error"));
  return has;
}

Result<std::optional<napi_value>> Object::get_by_key(napi_value key) const {
  napi_value value;
  napi_status status = sys::napi_get_property(env_, value_, key, &value);
  if (status != napi_ok) return std::unexpected(Error(map_status(status)));
  napi_valuetype type;
  status = sys::napi_typeof(env_, value, &type);
  if (status != napi_ok) {
    // The key may be any value, so its text is worked out only for this message, and a failed
    // conversion is shown in its place. The key "id" appears as Ok("id").
    auto key_text = coerce_to_string(env_, key);
    std::string shown = key_text ? fmt::format("Ok(\"{}\")", *key_text)
                                 : fmt::format("Err({})", key_text.error().debug_text());
    return std::unexpected(napi_failure(
        status, fmt::format("Object property '{}' type mismatch. Failed to detect napi value type",
                            shown)));
  }
  // Null is absent here, unlike in get_raw, which hands it on as a present value.
  if (type == napi_undefined || type == napi_null) return std::optional<napi_value>();
  return std::optional<napi_value>(value);
}

Result<std::optional<napi_value>> Object::get_raw(std::string_view name) const {
  auto field = get_field(name);
  if (!field) return std::unexpected(std::move(field.error()));
  if (!field->first) return std::optional<napi_value>();
  return std::optional<napi_value>(field->second);
}

Result<Array> Array::create(napi_env env, std::uint32_t length) {
  napi_value value;
  napi_status status = sys::napi_create_array_with_length(env, length, &value);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Failed to create napi Array"));
  return Array(env, value, length);
}

// The length is read once and kept; changes JavaScript makes to the array later are not seen
// through length().
Result<Array> Array::from_value(napi_env env, napi_value value) {
  std::uint32_t length = 0;
  napi_status status = sys::napi_get_array_length(env, value, &length);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to get Array length"));
  return Array(env, value, length);
}

Result<void> Array::set_element(std::uint32_t index, napi_value value) {
  napi_status status = sys::napi_set_element(env_, value_, index, value);
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, fmt::format("Failed to set element with index `{}`", index)));
  }
  // Follows JavaScript's own growth: setting index 5 in an array of length 3 makes the length 6,
  // while index 1 leaves it at 3. A failed set returns before this and changes nothing.
  if (index >= length_) length_ = index + 1;
  return {};
}

// An index past the end is not an error; it reads as undefined, as in JavaScript.
Result<napi_value> Array::get_element(std::uint32_t index) const {
  napi_value value;
  napi_status status = sys::napi_get_element(env_, value_, index, &value);
  if (status != napi_ok) {
    return std::unexpected(
        napi_failure(status, fmt::format("Failed to get element with index `{}`", index)));
  }
  return value;
}

// Built on for_each_field, so inherited enumerable keys are included. The first value that does
// not convert to a string ends the walk, and its error is returned instead of a partial map.
Result<StringMap> FromNapiValue<StringMap>::from_napi_value(napi_env env, napi_value value) {
  StringMap out;
  auto read = Object(env, value).for_each_field([&](std::string name, napi_value field) {
    auto text = from_napi<std::string>(env, field);
    // Both returns spell out Result<void> because a lambda without a declared return type needs
    // them to agree.
    if (!text) return Result<void>(std::unexpected(std::move(text.error())));
    out.emplace(std::move(name), std::move(*text));
    return Result<void>();
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

}  // namespace vornek::napi
