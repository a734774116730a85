// The provider helper functions: thin synchronous wrappers over the native services the
// providers themselves use, so that JavaScript-built providers behave like the built-in ones.
#include "node/providers/provider_helpers.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/record.hpp"
#include "common/try.hpp"
#include "llm/api_keys.hpp"
#include "llm/model_info.hpp"
#include "llm/model_info_codec.hpp"
#include "llm/pricing_registry.hpp"
#include "llm/provider_http_details.hpp"
#include "llm/providers/inline_artifacts.hpp"
#include "llm/tokens/context_window.hpp"
#include "napi/callback.hpp"
#include "napi/module_register.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/secret_text.hpp"
#include "node/errors/llm_error.hpp"
#include "node/types/result_lists.hpp"

namespace vornek::node::providers {
namespace {

using napi::Result;

// The model description registerFromModelInfo reads. Only the prices are used; the other keys
// are checked so that a description the providers could not read is refused here too.
struct ModelInfoDescription {
  // The codec fills these through the member pointers in codec_record, so a field added here is
  // not read until it is listed there too.
  std::string id;
  std::optional<std::string> name;
  std::string provider;
  std::optional<std::uint64_t> context_length;
  std::optional<llm::ModelInfoPricing> pricing;
  llm::ModelCapabilities capabilities;
};

// Found by the codec through the type_identity argument, which carries the type without needing an
// instance of it.
constexpr auto codec_record(std::type_identity<ModelInfoDescription>) {
  using namespace codec::fields;
  using M = ModelInfoDescription;
  // Keys are spelled in snake case, so a description must say `context_length`, not
  // `contextLength`. Members held in std::optional are declared with optional, the others with
  // field, and the two must stay in step.
  return record("ModelInfo", field("id", &M::id), optional("name", &M::name),
                field("provider", &M::provider), optional("context_length", &M::context_length),
                optional("pricing", &M::pricing), field("capabilities", &M::capabilities));
}

// Takes a provider name and an optional explicit key, and returns the key that
// llm::resolve_api_key settles on. Its failure is translated to the binding's error form, as for
// the providers' own calls.
Result<napi_value> helper_resolve_api_key(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(provider, napi::from_napi<std::string>(env, call->args[0]));
  // Read as a credential: a key of the wrong type is named by its type, never shown.
  VORNEK_TRY_VALUE(key, napi::from_napi<std::optional<common::SecretString>>(env, call->args[1]));
  // An absent key stays nullopt and is not turned into an empty string, so the resolver can tell
  // "not given" from "given but empty".
  std::optional<std::string> explicit_key;
  if (*key) explicit_key = (*key)->expose();
  auto resolved = llm::resolve_api_key(*provider, std::move(explicit_key));
  if (!resolved) return std::unexpected(errors::llm_error_to_napi(resolved.error()));
  return napi::to_napi(env, std::move(*resolved));
}

// Returns an array of `{ provider, envVar }` objects in the order of the native table. The first
// failing step ends the call, so a partly filled array is not returned.
Result<napi_value> helper_provider_env_vars(napi_env env, napi_callback_info) {
  const auto rows = llm::provider_env_vars();
  // The array is created at its final length, and index then fills it from 0 to rows.size() - 1,
  // one slot for each row.
  VORNEK_TRY_VALUE(array, napi::Array::create(env, static_cast<std::uint32_t>(rows.size())));
  std::uint32_t index = 0;
  for (const llm::ProviderEnvVar& row : rows) {
    VORNEK_TRY_VALUE(object, napi::Object::create(env));
    // The table's text is copied into a std::string because that is the type the conversion is
    // given; the copy lasts until the JavaScript string has been made.
    VORNEK_TRY_VALUE(provider, napi::to_napi(env, std::string(row.provider)));
    if (auto done = object->set_field("provider", *provider); !done)
      return std::unexpected(std::move(done.error()));
    VORNEK_TRY_VALUE(variable, napi::to_napi(env, std::string(row.variable)));
    if (auto done = object->set_field("envVar", *variable); !done)
      return std::unexpected(std::move(done.error()));
    if (auto done = array->set_element(index++, object->value()); !done)
      return std::unexpected(std::move(done.error()));
  }
  return array->value();
}

// The model name is passed on exactly as given, so any matching or fallback for names is decided
// by context_window_for_model.
Result<napi_value> helper_get_context_window(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(model, napi::from_napi<std::string>(env, call->args[0]));
  return napi::to_napi(env, llm::tokens::context_window_for_model(*model));
}

// An unknown provider is not an error: the optional stays empty and is converted as such. This
// differs from resolveApiKey, which can fail.
Result<napi_value> helper_env_var_for_provider(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(provider, napi::from_napi<std::string>(env, call->args[0]));
  std::optional<std::string> variable;
  if (auto found = llm::env_var_for_provider(*provider)) variable = std::string(*found);
  return napi::to_napi(env, std::move(variable));
}

// Extraction happens on the native side, and collect_from_artifacts then converts the whole result
// to the JavaScript artifact type before it crosses over.
Result<napi_value> helper_extract_inline_artifacts(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(text, napi::from_napi<std::string>(env, call->args[0]));
  return napi::to_napi(
      env, types::JsArtifact::collect_from_artifacts(llm::extract_inline_artifacts(*text)));
}

// Decodes in two stages: the JavaScript value becomes JSON, then the JSON becomes a
// ModelInfoDescription. Nothing is registered until both succeed, so a malformed description
// leaves the price registry as it was.
Result<napi_value> helper_register_from_model_info(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(json, napi::from_napi<codec::JsonValue>(env, call->args[0]));
  auto description = codec::from_value<ModelInfoDescription>(std::move(*json));
  // The codec's own message is kept behind the prefix, so the caller learns what was wrong with
  // the description.
  if (!description) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure,
                    fmt::format("invalid ModelInfo: {}", description.error().message())));
  }
  // A description without prices is accepted and registers nothing; the call still returns
  // undefined.
  if (const auto& pricing = description->pricing) {
    const bool any_price = pricing->input_per_million || pricing->output_per_million ||
                           pricing->per_image || pricing->per_second;
    // Tests whether a price is present, not whether it is above zero. An explicit input price of 0
    // therefore registers the model, while a pricing object with all four prices absent does not
    // overwrite an entry with zeros.
    if (any_price) {
      // A missing token price becomes 0, while the image and second prices are passed on as they
      // are. With only an output price of 15, the entry holds input 0 and output 15.
      llm::register_pricing(description->id,
                            llm::ModelPricing{pricing->input_per_million.value_or(0),
                                              pricing->output_per_million.value_or(0),
                                              pricing->per_image, pricing->per_second});
    }
  }
  return napi::to_napi(env, napi::Undefined{});
}

// Arguments are the detail, the raw body and the request id, in that order. The body is required
// and the other two may be absent, so a caller without a detail still has to fill the first
// position.
Result<napi_value> helper_format_provider_http_tail(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
  VORNEK_TRY_VALUE(detail, napi::from_napi<std::optional<std::string>>(env, call->args[0]));
  VORNEK_TRY_VALUE(raw_body, napi::from_napi<std::string>(env, call->args[1]));
  VORNEK_TRY_VALUE(request_id, napi::from_napi<std::optional<std::string>>(env, call->args[2]));
  return napi::to_napi(env, llm::format_provider_http_tail(*detail, *raw_body, *request_id));
}

}  // namespace

// Each helper is a template argument of js_callback, so its wrapper is made at compile time and
// carries no state. The first string is the name JavaScript calls.
void register_provider_helper_exports() {
  using napi::js_callback;
  napi::register_function_export("resolveApiKey", js_callback<helper_resolve_api_key>,
                                 "resolve_api_key");
  napi::register_function_export("providerEnvVars", js_callback<helper_provider_env_vars>,
                                 "provider_env_vars");
  napi::register_function_export("getContextWindow", js_callback<helper_get_context_window>,
                                 "get_context_window");
  napi::register_function_export("envVarForProvider", js_callback<helper_env_var_for_provider>,
                                 "env_var_for_provider");
  napi::register_function_export("extractInlineArtifacts",
                                 js_callback<helper_extract_inline_artifacts>,
                                 "extract_inline_artifacts");
  napi::register_function_export("registerFromModelInfo",
                                 js_callback<helper_register_from_model_info>,
                                 "register_from_model_info");
  napi::register_function_export("formatProviderHttpTail",
                                 js_callback<helper_format_provider_http_tail>,
                                 "format_provider_http_tail");
}

}  // namespace vornek::node::providers
