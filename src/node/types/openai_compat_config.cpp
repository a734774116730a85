/*
 * Carries an OpenAI-compatible provider configuration between three forms: the JavaScript object,
 * the struct that mirrors its keys, and the provider's native configuration. Reading keeps absent
 * keys as empty optionals; into_config then consumes the struct and settles the defaults and the
 * authentication choice. The way back starts from the native configuration, so a default that was
 * filled in appears there as an ordinary value. The debug text is built from the struct and masks
 * the key and the values of both pair lists.
 */
#include "node/types/openai_compat_config.hpp"

#include <fmt/format.h>

#include "common/debug_quote.hpp"
#include "common/debug_struct.hpp"
#include "common/overloaded.hpp"
#include "common/try.hpp"
#include "llm/providers/openai_compat.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/object.hpp"
#include "napi/values/result_object.hpp"
#include "napi/values/secret_text.hpp"
#include "node/types/header_pairs.hpp"

namespace vornek::node::types {
namespace {

// `show` runs only for a present value and gives the text between the parentheses: a present true
// becomes Some(true), an absent one None.
template <class T>
std::string optional_debug(const std::optional<T>& value, auto&& show) {
  return value ? fmt::format("Some({})", show(*value)) : std::string("None");
}

// Header and query values can carry credentials of their own: only the names are shown.
std::string text_lists_debug(const std::vector<std::vector<std::string>>& lists) {
  std::string out = "[";
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (i > 0) out += ", ";
    out += '[';
    for (std::size_t j = 0; j < lists[i].size(); ++j) {
      if (j > 0) out += ", ";
      // Index 0 is the name; whatever follows it is masked, surplus entries included, so
      // ["X-Team", "blue"] shows as ["X-Team", "<redacted>"].
      out += j == 0 ? common::debug_quote(lists[i][j])
                    : common::debug_quote(common::SecretString::redacted());
    }
    out += ']';
  }
  out += ']';
  return out;
}

// The [name, value] arrays of `pairs`; none for an empty list, which the object leaves out.
napi::Result<std::optional<napi::RawValue>> pairs_or_none(napi_env env,
                                                          const llm::HttpHeaders& pairs) {
  if (pairs.empty()) return std::optional<napi::RawValue>();
  VORNEK_TRY_VALUE(lists, text_lists_from_pairs(env, pairs));
  return std::optional<napi::RawValue>(napi::RawValue{*lists});
}

// Gives the enumerator's own spelling for the debug text, not the string JavaScript passes:
// AzureApiKey here, "azure-api-key" there.
std::string_view auth_method_name(JsAuthMethod method) {
  switch (method) {
    case JsAuthMethod::Bearer:
      return "Bearer";
    case JsAuthMethod::AzureApiKey:
      return "AzureApiKey";
    case JsAuthMethod::KeyPrefix:
      return "KeyPrefix";
  }
  // Reached only when the value matches none of the enumerators above; a new enumerator needs its
  // own case, or it would be shown as Bearer.
  return "Bearer";
}

}  // namespace

// Only the types inside the two lists are checked here. An entry with a single text, such as
// ["X-Team"], is accepted and then dropped in into_config.
napi::Result<JsOpenAiCompatConfig> JsOpenAiCompatConfig::from_napi_value(napi_env env,
                                                                         napi_value value) {
  using Lists = std::vector<std::vector<std::string>>;
  napi::FieldReader read(env, value, "JsOpenAiCompatConfig");
  VORNEK_TRY_VALUE(provider_name, read.required<std::string>("providerName"));
  VORNEK_TRY_VALUE(base_url, read.required<std::string>("baseUrl"));
  VORNEK_TRY_VALUE(api_key, read.required<common::SecretString>("apiKey"));
  VORNEK_TRY_VALUE(default_model, read.required<std::string>("defaultModel"));
  // From here on two layers are in play: the result carries a conversion failure, the optional
  // inside it an absent key. That is why `*auth_method` below is still an optional.
  VORNEK_TRY_VALUE(auth_method, read.optional<JsAuthMethod>("authMethod"));
  VORNEK_TRY_VALUE(custom_header_name, read.optional<std::string>("customHeaderName"));
  VORNEK_TRY_VALUE(extra_headers, read.optional<Lists>("extraHeaders"));
  VORNEK_TRY_VALUE(query_params, read.optional<Lists>("queryParams"));
  VORNEK_TRY_VALUE(supports_model_listing, read.optional<bool>("supportsModelListing"));
  // The initializers are positional and must follow the declaration order of the members. Several
  // neighbours are plain strings, so swapping provider_name and base_url would still compile.
  return JsOpenAiCompatConfig{std::move(*provider_name),
                              std::move(*base_url),
                              std::move(*api_key),
                              std::move(*default_model),
                              *auth_method,
                              std::move(*custom_header_name),
                              std::move(*extra_headers),
                              std::move(*query_params),
                              *supports_model_listing};
}

// Callable only on an rvalue because it moves the strings and lists out; the struct should not be
// read afterwards.
llm::OpenAiCompatConfig JsOpenAiCompatConfig::into_config() && {
  llm::OpenAiCompatConfig config;
  config.provider_name = std::move(provider_name);
  config.base_url = std::move(base_url);
  config.api_key = api_key.expose();
  config.default_model = std::move(default_model);
  // With authMethod "azure-api-key" and customHeaderName "X-Key" the result is
  // CustomHeader{"X-Key"}, and the switch is not reached. With both absent, value_or picks Bearer.
  if (custom_header_name) {
    config.auth_method.value = llm::AuthMethod::CustomHeader{std::move(*custom_header_name)};
  } else {
    switch (auth_method.value_or(JsAuthMethod::Bearer)) {
      case JsAuthMethod::Bearer:
        config.auth_method.value = llm::AuthMethod::Bearer{};
        break;
      case JsAuthMethod::AzureApiKey:
        config.auth_method.value = llm::AuthMethod::AzureApiKey{};
        break;
      case JsAuthMethod::KeyPrefix:
        config.auth_method.value = llm::AuthMethod::KeyPrefix{};
        break;
    }
  }
  // An absent list leaves the member as the default-constructed native configuration has it.
  if (extra_headers) config.extra_headers = pairs_from_text_lists(std::move(*extra_headers));
  if (query_params) config.query_params = pairs_from_text_lists(std::move(*query_params));
  config.supports_model_listing = supports_model_listing.value_or(false);
  return config;
}

napi::Result<napi_value> openai_compat_config_to_js_object(napi_env env,
                                                           const llm::OpenAiCompatConfig& config) {
  napi::ResultObject out(env);
  out.required("providerName", config.provider_name)
      .required("baseUrl", config.base_url)
      .required("apiKey", config.api_key)
      .required("defaultModel", config.default_model);
  // The visit sets exactly one of these two, so the object carries either a method or a header
  // name. Reading that object back through from_napi_value and into_config selects the same
  // alternative again.
  std::optional<JsAuthMethod> method;
  std::optional<std::string> header;
  std::visit(common::Overloaded{
                 [&](const llm::AuthMethod::Bearer&) { method = JsAuthMethod::Bearer; },
                 [&](const llm::AuthMethod::AzureApiKey&) { method = JsAuthMethod::AzureApiKey; },
                 [&](const llm::AuthMethod::KeyPrefix&) { method = JsAuthMethod::KeyPrefix; },
                 [&](const llm::AuthMethod::CustomHeader& named) { header = named.name; },
             },
             config.auth_method.value);
  out.optional("authMethod", method).optional("customHeaderName", std::move(header));
  // Both lists are converted before either is added; a failure returns here, and the half-filled
  // object is not handed out.
  VORNEK_TRY_VALUE(headers, pairs_or_none(env, config.extra_headers));
  VORNEK_TRY_VALUE(query, pairs_or_none(env, config.query_params));
  out.optional("extraHeaders", *headers).optional("queryParams", *query);
  // The optional is always engaged, so false is written out too, unlike the empty lists, which are
  // omitted.
  out.optional("supportsModelListing", std::optional<bool>(config.supports_model_listing));
  return out.finish();
}

// Shows the values as they were read, before into_config applies defaults: an absent method prints
// None, not Some(Bearer). Field names are those of the members, not the JavaScript keys.
std::string JsOpenAiCompatConfig::debug_string() const {
  auto quoted = [](const std::string& text) { return common::debug_quote(text); };
  return common::DebugStruct("JsOpenAiCompatConfig")
      .field("provider_name", common::debug_quote(provider_name))
      .field("base_url", common::debug_quote(base_url))
      .field("api_key", common::debug_quote(api_key.debug_string()))
      .field("default_model", common::debug_quote(default_model))
      .field("auth_method",
             optional_debug(auth_method, [](JsAuthMethod m) { return auth_method_name(m); }))
      .field("custom_header_name", optional_debug(custom_header_name, quoted))
      .field("extra_headers", optional_debug(extra_headers, text_lists_debug))
      .field("query_params", optional_debug(query_params, text_lists_debug))
      .field("supports_model_listing",
             optional_debug(supports_model_listing, [](bool b) { return b ? "true" : "false"; }))
      .finish(common::DebugLayout::OneLine);
}

}  // namespace vornek::node::types
