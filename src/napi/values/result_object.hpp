#pragma once
// Plain result objects: required keys, then optional keys only when present (an absent optional
// key is a missing property), converted in order and made together (writable, enumerable,
// configurable), by the key list's object factory where it can (values/object_factory.hpp).
//
//   ResultObject out(env);
//   out.required("id", std::string(id)).required("kind", std::string_view(kind));
//   out.optional("mimeType", mime_type);        // std::optional<std::string>
//   return out.finish();

#include <array>
#include <optional>
#include <span>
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
    return plain_object(env_, this->properties());
  }

 private:
  // Result objects have a handful of keys: that many are held without allocating.
  static constexpr std::size_t kInlineProperties = 16;

  // Converted at once; the name is a literal, read when finish() defines the properties.
  template <class T>
  void add(const char* name, T&& value) {
    if (error_) return;
    auto converted = to_napi(env_, std::forward<T>(value));
    if (!converted) {
      error_ = std::move(converted.error());
    } else if (count_ < inline_.size()) {
      inline_[count_++] = data_property(name, *converted);
    } else {
      if (spilled_.empty()) spilled_.assign(inline_.begin(), inline_.end());
      spilled_.push_back(data_property(name, *converted));
    }
  }

  std::span<const napi_property_descriptor> properties() const {
    if (!spilled_.empty()) return spilled_;
    return {inline_.data(), count_};
  }

  napi_env env_;
  std::array<napi_property_descriptor, kInlineProperties> inline_;
  std::size_t count_ = 0;
  std::vector<napi_property_descriptor> spilled_;  // every property, once there are too many
  bool optional_seen_ = false;
  std::optional<Error> error_;
};

}  // namespace vornek::napi
