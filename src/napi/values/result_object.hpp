#pragma once
// Plain result objects: required keys, then optional keys only when present (an absent optional
// key is a missing property), converted in order and made together (writable, enumerable,
// configurable), by the key list's object factory where it can (values/object_factory.hpp).
//
//   ResultObject out(env);
//   out.required("id", std::string(id)).required("kind", std::string_view(kind));
//   out.optional("mimeType", mime_type);        // std::optional<std::string>
//   return out.finish();

#include <optional>
#include <string>
#include <vector>

#include "common/fatal.hpp"
#include "napi/values/object.hpp"
#include "napi/values/object_factory.hpp"

namespace vornek::napi {

class ResultObject {
 public:
  explicit ResultObject(napi_env env) : env_(env) {}

  //! Required keys come before any optional one.
  template <class T>
  ResultObject& required(const char* name, T&& value) {
    if (optional_seen_) fatal("ResultObject: required key after an optional one");
    add(name, std::forward<T>(value));
    return *this;
  }

  template <class T>
  ResultObject& optional(const char* name, std::optional<T> value) {
    optional_seen_ = true;
    if (value) add(name, std::move(*value));
    return *this;
  }

  Result<napi_value> finish() {
    if (error_) return std::unexpected(std::move(*error_));
    if (auto made = object_from_factory(env_, properties_)) return std::move(*made);
    auto made = Object::with_properties(env_, properties_);
    if (!made) return std::unexpected(std::move(made.error()));
    return made->value();
  }

 private:
  // Converted at once; the name is a literal, read when finish() defines the properties.
  template <class T>
  void add(const char* name, T&& value) {
    if (error_) return;
    auto converted = to_napi(env_, std::forward<T>(value));
    if (converted) {
      properties_.push_back(data_property(name, *converted));
    } else {
      error_ = std::move(converted.error());
    }
  }

  napi_env env_;
  std::vector<napi_property_descriptor> properties_;
  bool optional_seen_ = false;
  std::optional<Error> error_;
};

}  // namespace vornek::napi
