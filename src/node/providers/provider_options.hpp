#pragma once
// The option objects JavaScript hands to the cloud model factories, read into the records their
// provider constructors take. Keys are held as secrets from the moment they are read: a key of
// the wrong type is reported by its type alone, never by its value.

#include <optional>
#include <string>

#include "common/secret_string.hpp"
#include "llm/providers/fal_llm.hpp"
#include "napi/error.hpp"

namespace vornek::llm {
struct ProviderOptions;
struct AzureOptions;
struct BedrockOptions;
struct FalOptions;
}  // namespace vornek::llm

namespace vornek::node::providers {

//! `apiKey`, `model`, `baseUrl`, all optional.
struct JsProviderOptions {
  std::optional<common::SecretString> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;

  //! Reads the keys in that order; undefined or null gives every one unset without reading any
  //! key. A value that does not convert fails with " on JsProviderOptions.{key}".
  static napi::Result<JsProviderOptions> from_optional_napi_value(napi_env env, napi_value value);

  //! The values unchanged (an empty text stays empty; the provider treats an empty key as none).
  llm::ProviderOptions into_options() &&;
};

//! `apiKey`, `model`, `baseUrl`, `resourceName` (required), `deploymentName` (required),
//! `apiVersion`.
struct JsAzureOptions {
  std::optional<common::SecretString> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::string resource_name;
  std::string deployment_name;
  std::optional<std::string> api_version;

  //! "Missing field `resourceName`" / "Missing field `deploymentName`" when absent.
  static napi::Result<JsAzureOptions> from_napi_value(napi_env env, napi_value value);
  llm::AzureOptions into_options() &&;
};

//! `apiKey`, `model`, `baseUrl`, `region` (required).
struct JsBedrockOptions {
  std::optional<common::SecretString> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::string region;

  //! "Missing field `region`" when absent.
  static napi::Result<JsBedrockOptions> from_napi_value(napi_env env, napi_value value);
  llm::BedrockOptions into_options() &&;
};

//! `apiKey`, `model`, `baseUrl`, `endpoint`, `enterprise`, `autoRouteModality`, all optional.
struct JsFalOptions {
  std::optional<common::SecretString> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<llm::FalLlmEndpoint::Kind> endpoint;
  std::optional<bool> enterprise;
  std::optional<bool> auto_route_modality;

  //! As JsProviderOptions; `endpoint` set to null counts as absent, like undefined, since the
  //! route has no null meaning of its own.
  static napi::Result<JsFalOptions> from_optional_napi_value(napi_env env, napi_value value);

  //! enterprise false and auto-routing on when not given.
  llm::FalOptions into_options() &&;
};

}  // namespace vornek::node::providers
