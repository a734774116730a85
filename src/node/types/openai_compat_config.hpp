#pragma once
// `JsOpenAiCompatConfig`: the configuration object of a service that speaks the OpenAI chat API,
// as JavaScript hands it to the OpenAI-compatible provider constructors, and its conversion into
// the provider's native configuration.
//
// The key is held as a secret from the moment it is read: a key of the wrong type is reported by
// its type alone, and the debug text shows "<redacted>".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret_string.hpp"
#include "napi/error.hpp"
#include "napi/values/string_enum.hpp"

namespace vornek::llm {
struct OpenAiCompatConfig;
}

namespace vornek::node::types {

//! How the key is sent, as the `authMethod` key names it.
enum class JsAuthMethod : std::uint8_t { Bearer, AzureApiKey, KeyPrefix };

}  // namespace vornek::node::types

template <>
struct vornek::napi::StringEnum<vornek::node::types::JsAuthMethod> {
  static constexpr std::string_view kName = "JsAuthMethod";
  static constexpr std::array<std::pair<std::string_view, node::types::JsAuthMethod>, 3> kVariants{{
      {"bearer", node::types::JsAuthMethod::Bearer},
      {"azure-api-key", node::types::JsAuthMethod::AzureApiKey},
      {"key-prefix", node::types::JsAuthMethod::KeyPrefix},
  }};
};

namespace vornek::node::types {

struct JsOpenAiCompatConfig {
  std::string provider_name;
  std::string base_url;
  common::SecretString api_key;
  std::string default_model;
  std::optional<JsAuthMethod> auth_method;
  std::optional<std::string> custom_header_name;
  std::optional<std::vector<std::vector<std::string>>> extra_headers;
  std::optional<std::vector<std::vector<std::string>>> query_params;
  std::optional<bool> supports_model_listing;

  //! Reads the keys in declaration order (JavaScript thread). An absent `providerName`,
  //! `baseUrl`, `apiKey` or `defaultModel` fails with "Missing field `key`"; a value that does
  //! not convert fails with its conversion error and " on JsOpenAiCompatConfig.key". The first
  //! failure ends the read.
  static napi::Result<JsOpenAiCompatConfig> from_napi_value(napi_env env, napi_value value);

  //! The native configuration: `customHeaderName` when given names the key's header whatever
  //! `authMethod` says, else the method (Bearer when absent); header and query lists give the
  //! pair of their first two texts and skip shorter lists; listing support defaults to false.
  llm::OpenAiCompatConfig into_config() &&;

  //! "JsOpenAiCompatConfig { provider_name: \"…\", …, api_key: \"<redacted>\", … }"; the
  //! values of extra headers and query pairs show as "<redacted>" too.
  std::string debug_string() const;
};

//! `config` as a new configuration object: `providerName`, `baseUrl`, `apiKey`, `defaultModel`
//! defined together, then `authMethod` (left out for a named header), `customHeaderName` (only
//! for one), `extraHeaders` and `queryParams` as [name, value] arrays (left out when empty) and
//! `supportsModelListing`. The object is a copy: changing it changes nothing native.
napi::Result<napi_value> openai_compat_config_to_js_object(napi_env env,
                                                           const llm::OpenAiCompatConfig& config);

}  // namespace vornek::node::types
