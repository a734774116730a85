/*
 * Reads the option objects that JavaScript passes for a provider and converts them to the native
 * option structs. Each type works in two steps: a static reader checks the keys and fills a Js
 * struct, then into_options moves that struct's contents into the llm type. API keys stay wrapped
 * as SecretString between the steps and become plain text during the second. The three common keys
 * are read by one shared helper, so they are checked alike for every vendor. Since into_options
 * empties its object, it can be called only on an rvalue and should be called once.
 */
#include "node/providers/provider_options.hpp"

#include <utility>

#include "common/try.hpp"
#include "llm/providers/azure_openai.hpp"
#include "llm/providers/fal.hpp"
#include "llm/providers/openai_presets.hpp"
#include "llm/providers/provider_options.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/secret_text.hpp"
#include "node/providers/provider_enums.hpp"

namespace vornek::node::providers {
namespace {

using napi::Result;

// Copies the text out before the by-value key is destroyed on return. An absent key stays absent
// and does not become an empty string.
std::optional<std::string> provider_key_text(std::optional<common::SecretString> key) {
  if (!key) return std::nullopt;
  return std::string(key->expose());
}

// The three keys every vendor's options begin with.
struct CommonProviderFields {
  // Stays a SecretString until into_options, so the plain text exists for as short a part of the
  // path as possible.
  std::optional<common::SecretString> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
};

// Keys are read in a fixed order and the first failure returns, so with both `apiKey` and `model`
// wrong the error is about `apiKey`.
Result<CommonProviderFields> read_common_provider_fields(const napi::FieldReader& read) {
  VORNEK_TRY_VALUE(api_key, read.optional<common::SecretString>("apiKey"));
  VORNEK_TRY_VALUE(model, read.optional<std::string>("model"));
  VORNEK_TRY_VALUE(base_url, read.optional<std::string>("baseUrl"));
  return CommonProviderFields{std::move(*api_key), std::move(*model), std::move(*base_url)};
}

}  // namespace

Result<JsProviderOptions> JsProviderOptions::from_optional_napi_value(napi_env env,
                                                                      napi_value value) {
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  // Options left out or given as null mean all defaults. This must come before the FieldReader,
  // which is meant for an actual object.
  if (*none) return JsProviderOptions{};
  napi::FieldReader read(env, value, "JsProviderOptions");
  VORNEK_TRY_VALUE(common, read_common_provider_fields(read));
  return JsProviderOptions{std::move(common->api_key), std::move(common->model),
                           std::move(common->base_url)};
}

// The && qualifier makes callers write std::move, which shows at the call that the strings are
// taken and the object is spent.
llm::ProviderOptions JsProviderOptions::into_options() && {
  return llm::ProviderOptions{provider_key_text(std::move(api_key)), std::move(model),
                              std::move(base_url)};
}

Result<JsAzureOptions> JsAzureOptions::from_napi_value(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "JsAzureOptions");
  VORNEK_TRY_VALUE(common, read_common_provider_fields(read));
  // The common keys have already been read, so a wrong `apiKey` is reported before a missing
  // `resourceName`.
  VORNEK_TRY_VALUE(resource_name, read.required<std::string>("resourceName"));
  VORNEK_TRY_VALUE(deployment_name, read.required<std::string>("deploymentName"));
  VORNEK_TRY_VALUE(api_version, read.optional<std::string>("apiVersion"));
  // Initialisation is by position and most members are strings, so two swapped lines would still
  // compile; keep the order of the struct's members.
  return JsAzureOptions{std::move(common->api_key),  std::move(common->model),
                        std::move(common->base_url), std::move(*resource_name),
                        std::move(*deployment_name), std::move(*api_version)};
}

// The native struct nests the common three inside ProviderOptions and puts the Azure names first,
// unlike the flat Js struct.
llm::AzureOptions JsAzureOptions::into_options() && {
  return llm::AzureOptions{std::move(resource_name), std::move(deployment_name),
                           llm::ProviderOptions{provider_key_text(std::move(api_key)),
                                                std::move(model), std::move(base_url)},
                           std::move(api_version)};
}

// There is no shortcut for null as in JsProviderOptions, because `region` is required and no
// default set of options could supply it.
Result<JsBedrockOptions> JsBedrockOptions::from_napi_value(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "JsBedrockOptions");
  VORNEK_TRY_VALUE(common, read_common_provider_fields(read));
  VORNEK_TRY_VALUE(region, read.required<std::string>("region"));
  return JsBedrockOptions{std::move(common->api_key), std::move(common->model),
                          std::move(common->base_url), std::move(*region)};
}

// The region leads and the common options follow as a nested struct; each member is moved from
// exactly once.
llm::BedrockOptions JsBedrockOptions::into_options() && {
  return llm::BedrockOptions{std::move(region),
                             llm::ProviderOptions{provider_key_text(std::move(api_key)),
                                                  std::move(model), std::move(base_url)}};
}

Result<JsFalOptions> JsFalOptions::from_optional_napi_value(napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, value));
  if (*none) return JsFalOptions{};
  napi::FieldReader read(env, value, "JsFalOptions");
  VORNEK_TRY_VALUE(common, read_common_provider_fields(read));
  // Null is "no endpoint", read before the enumeration sees it.
  VORNEK_TRY_VALUE(endpoint, read.nullable<llm::FalLlmEndpoint::Kind>("endpoint"));
  // Both flags stay optional here, so "not given" survives until into_options picks the default.
  VORNEK_TRY_VALUE(enterprise, read.optional<bool>("enterprise"));
  VORNEK_TRY_VALUE(auto_route, read.optional<bool>("autoRouteModality"));
  return JsFalOptions{std::move(common->api_key),
                      std::move(common->model),
                      std::move(common->base_url),
                      *endpoint,
                      *enterprise,
                      *auto_route};
}

llm::FalOptions JsFalOptions::into_options() && {
  // Filled by name, not by position, so fields that are not assigned below keep the defaults of
  // llm::FalOptions.
  llm::FalOptions options;
  options.api_key = provider_key_text(std::move(api_key));
  options.model = std::move(model);
  options.base_url = std::move(base_url);
  options.endpoint = endpoint;
  options.enterprise = enterprise.value_or(false);
  // The two flags default in opposite directions: with neither given, enterprise is false and
  // routing by modality is true. An explicit false is kept, because value_or replaces only an
  // absent value.
  options.auto_route_modality = auto_route_modality.value_or(true);
  return options;
}

}  // namespace vornek::node::providers
