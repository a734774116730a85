/*
 * Converts the configuration object of the capability classes into a native value and turns a
 * native embedding model into a JavaScript instance. The two parts share no state.
 */
#include "node/providers/capability_config.hpp"

#include <utility>

#include "common/try.hpp"
#include "llm/providers/embeddings.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::node::providers {

namespace {
// Used by the field reader and by the separate estimate error, so both name the same object in
// their messages.
constexpr std::string_view kCapabilityConfigName = "CapabilityProviderConfig";
}

napi::Error CapabilityProviderConfig::memory_estimate_field_error(napi::Error error) {
  return napi::object_field_error(std::move(error), kCapabilityConfigName, "memoryEstimateBytes");
}

// A failed read returns at once, so no partly filled configuration reaches the caller.
napi::Result<CapabilityProviderConfig> CapabilityProviderConfig::from_napi_value(napi_env env,
                                                                                 napi_value value) {
  napi::FieldReader read(env, value, kCapabilityConfigName);
  VORNEK_TRY_VALUE(provider_id, read.required<std::string>("providerId"));
  VORNEK_TRY_VALUE(base_url, read.optional<std::string>("baseUrl"));
  // Read apart from the reader so that its failure carries the field's own context helper.
  VORNEK_TRY_VALUE(raw_estimate, read.field("memoryEstimateBytes"));
  std::optional<std::uint32_t> memory_estimate;
  if (*raw_estimate) {
    // The first dereference opens the result, the second the optional value inside it; the test
    // above covers the second.
    auto estimate = napi::from_napi<std::uint32_t>(env, **raw_estimate);
    if (!estimate) return std::unexpected(memory_estimate_field_error(std::move(estimate.error())));
    memory_estimate = *estimate;
  }
  return CapabilityProviderConfig{std::move(*provider_id), std::move(*base_url), memory_estimate};
}

}  // namespace vornek::node::providers

namespace vornek::node::providers::embedding_models {

// Moving the value passes its shared reference on without adding an owner.
napi::Result<napi_value> JsOpenAiCompatEmbeddingModel::to_napi_value(
    napi_env env, JsOpenAiCompatEmbeddingModel value) {
  return napi::instance_from_native(env, std::move(value));
}

}  // namespace vornek::node::providers::embedding_models
