#include "node/workflow/enums.hpp"

#include <vector>

#include "napi/values/primitives.hpp"

namespace vornek::node::workflow {

napi::Result<napi_value> session_pause_policy_object(napi_env env) {
  using Variants = napi::StringEnum<core::SessionPausePolicy>;
  // The values first, in table order; then the object, its properties defined at once with the
  // default attributes (read-only, not enumerable, not configurable).
  std::vector<napi_property_descriptor> properties;
  properties.reserve(Variants::kVariants.size());
  for (const auto& [text, policy] : Variants::kVariants) {
    auto value = napi::to_napi(env, text);
    if (!value) return std::unexpected(std::move(value.error()));
    properties.push_back(napi_property_descriptor{text.data(), nullptr, nullptr, nullptr, nullptr,
                                                  *value, napi_default, nullptr});
  }
  napi_value object;
  napi_status status = napi::sys::napi_create_object(env, &object);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to create object"));
  status = napi::sys::napi_define_properties(env, object, properties.size(), properties.data());
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to define properties"));
  return object;
}

}  // namespace vornek::node::workflow
