#pragma once
// Plain result objects: required keys converted in order and defined together (writable,
// enumerable, configurable), then optional keys set one by one, only when present, so an absent
// optional key is a missing property.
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

namespace vornek::napi {

class ResultObject {
 public:
  explicit ResultObject(napi_env env) : env_(env) {}

  //! Required keys come before any optional one (they are defined together when the first
  //! optional key or finish() comes).
  template <class T>
  ResultObject& required(const char* name, T&& value) {
    if (object_) fatal("ResultObject: required key after an optional one");
    if (!error_) {
      auto converted = to_napi(env_, std::forward<T>(value));
      if (converted) {
        required_.push_back(data_property(name, *converted));
      } else {
        error_ = std::move(converted.error());
      }
    }
    return *this;
  }

  template <class T>
  ResultObject& optional(const char* name, std::optional<T> value) {
    if (error_ || !value) return *this;
    if (!define()) return *this;
    if (auto set = object_->set(name, std::move(*value)); !set) error_ = std::move(set.error());
    return *this;
  }

  Result<napi_value> finish() {
    if (!error_) define();
    if (error_) return std::unexpected(std::move(*error_));
    return object_->value();
  }

 private:
  bool define() {
    if (object_) return true;
    auto made = Object::with_properties(env_, required_);
    if (!made) {
      error_ = std::move(made.error());
      return false;
    }
    object_.emplace(*made);
    return true;
  }

  napi_env env_;
  std::vector<napi_property_descriptor> required_;
  std::optional<Object> object_;
  std::optional<Error> error_;
};

}  // namespace vornek::napi
