#include "napi/values/string_enum.hpp"

#include <fmt/format.h>

#include <vector>

#include "napi/error.hpp"
#include "napi/napi_api.hpp"

namespace vornek::napi {

Result<std::size_t> read_string_enum(napi_env env, napi_value value, std::string_view enum_name,
                                     std::span<const std::string_view> texts) {
  auto text = from_napi<std::string>(env, value);
  if (!text) {
    Error inner = std::move(text.error());
    return std::unexpected(
        Error(inner.status, fmt::format("Failed to convert napi value into enum `{}`. {}",
                                        enum_name, inner.display_text())));
  }
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == *text) return i;
  return std::unexpected(
      Error(Status::InvalidArg,
            fmt::format("value `{}` does not match any variant of enum `{}`", *text, enum_name)));
}

namespace {

Result<napi_value> object_with_read_only_properties(
    napi_env env, const std::vector<napi_property_descriptor>& properties) {
  napi_value object = nullptr;
  napi_status status = sys::napi_create_object(env, &object);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to create object"));
  status = sys::napi_define_properties(env, object, properties.size(), properties.data());
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Failed to define properties"));
  return object;
}

}  // namespace

Result<napi_value> enumeration_object(napi_env env, std::span<const std::string_view> texts) {
  std::vector<napi_property_descriptor> properties;
  properties.reserve(texts.size());
  for (std::string_view text : texts) {
    auto value = to_napi(env, text);
    if (!value) return std::unexpected(std::move(value.error()));
    properties.push_back(napi_property_descriptor{text.data(), nullptr, nullptr, nullptr, nullptr,
                                                  *value, napi_default, nullptr});
  }
  return object_with_read_only_properties(env, properties);
}

Result<napi_value> keyed_enumeration_object(napi_env env, std::span<const EnumerationKey> entries) {
  std::vector<napi_property_descriptor> properties;
  properties.reserve(entries.size());
  for (const EnumerationKey& entry : entries) {
    auto value = to_napi(env, entry.value);
    if (!value) return std::unexpected(std::move(value.error()));
    properties.push_back(napi_property_descriptor{entry.key.data(), nullptr, nullptr, nullptr,
                                                  nullptr, *value, napi_default, nullptr});
  }
  return object_with_read_only_properties(env, properties);
}

}  // namespace vornek::napi
