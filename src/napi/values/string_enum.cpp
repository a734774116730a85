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

Result<napi_value> enumeration_object(napi_env env, std::span<const EnumerationEntry> entries) {
  std::vector<napi_property_descriptor> properties;
  properties.reserve(entries.size());
  for (const EnumerationEntry& entry : entries) {
    auto value = to_napi(env, entry.value);
    if (!value) return std::unexpected(std::move(value.error()));
    properties.push_back(napi_property_descriptor{entry.key.data(), nullptr, nullptr, nullptr,
                                                  nullptr, *value, napi_default, nullptr});
  }
  napi_value object = nullptr;
  napi_status status = sys::napi_create_object(env, &object);
  if (status != napi_ok) return std::unexpected(napi_failure(status, "Failed to create object"));
  status = sys::napi_define_properties(env, object, properties.size(), properties.data());
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Failed to define properties"));
  return object;
}

Result<napi_value> enumeration_object(napi_env env, std::span<const std::string_view> texts) {
  std::vector<EnumerationEntry> entries;
  entries.reserve(texts.size());
  for (std::string_view text : texts) entries.push_back({text, text});
  return enumeration_object(env, entries);
}

}  // namespace vornek::napi
