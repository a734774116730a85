#pragma once
// Reading plain JavaScript objects into native records, field by field.
//
//   napi::FieldReader read(env, value, "TokenUsageOptions");
//   auto prompt = read.required<std::uint32_t>("promptTokens");
//   if (!prompt) return std::unexpected(std::move(prompt.error()));
//   auto reasoning = read.optional<std::uint32_t>("reasoningTokens");  // Result<optional<u32>>
//
// A field is absent only when it reads as undefined; null is present and goes to the field's
// converter. An absent required field fails with "Missing field `key`" (InvalidArg) and no
// context; every other failure of a field (the property read, the converter) keeps its status
// and gets " on " + TypeName + "." + key appended to its reason. A nested reader's error gets
// the outer field's context after its own, so contexts read innermost first.
//
// The reader does not check that the value is an object: a primitive reads through its wrapper
// (declared keys read as undefined); on undefined or null the first property read fails.

#include <optional>
#include <string>
#include <string_view>

#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::napi {

//! "Missing field `key`", status InvalidArg.
Error missing_field_error(std::string_view key);
//! `error` with " on " + type_name + "." + key appended to its reason; status kept.
Error object_field_error(Error error, std::string_view type_name, std::string_view key);

class FieldReader {
 public:
  FieldReader(napi_env env, napi_value object, std::string_view type_name)
      : env_(env), object_(object), type_name_(type_name) {}

  napi_env env() const { return env_; }

  //! The raw value of `key`: none when undefined. A failed read carries the field context.
  Result<std::optional<napi_value>> field(std::string_view key) const;

  //! A required field converted with `convert(env, value) -> Result<T>`.
  template <class T, class Convert>
  Result<T> required_with(std::string_view key, Convert&& convert) const {
    auto raw = field(key);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (!*raw) return std::unexpected(missing_field_error(key));
    Result<T> value = convert(env_, **raw);
    if (!value)
      return std::unexpected(object_field_error(std::move(value.error()), type_name_, key));
    return value;
  }

  //! An optional field converted with `convert(env, value) -> Result<T>`: none when undefined.
  template <class T, class Convert>
  Result<std::optional<T>> optional_with(std::string_view key, Convert&& convert) const {
    auto raw = field(key);
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (!*raw) return std::optional<T>();
    Result<T> value = convert(env_, **raw);
    if (!value)
      return std::unexpected(object_field_error(std::move(value.error()), type_name_, key));
    return std::optional<T>(std::move(*value));
  }

  //! A required field converted by FromNapiValue<T>.
  template <class T>
  Result<T> required(std::string_view key) const {
    return required_with<T>(key, &from_napi<T>);
  }
  //! An optional field converted by FromNapiValue<T>.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    return optional_with<T>(key, &from_napi<T>);
  }
  //! An optional field for which null, too, means absent (an options object's key that takes
  //! its default either way).
  template <class T>
  Result<std::optional<T>> nullable(std::string_view key) const {
    auto value = optional<std::optional<T>>(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::optional<T>();
    return std::move(**value);
  }

 private:
  napi_env env_;
  napi_value object_;
  std::string_view type_name_;
};

}  // namespace vornek::napi
