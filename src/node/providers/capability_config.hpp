#pragma once
// What the capability base classes (LLMProvider, TTSProvider, ... VcProvider) are constructed
// with, and the JavaScript form of an OpenAI-compatible embedding model handed out by the
// provider classes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "napi/error.hpp"

namespace vornek::llm {
class OpenAiCompatEmbeddingModel;
}

namespace vornek::node::providers {

//! `providerId` (required), `baseUrl`, `memoryEstimateBytes` (unsigned 32-bit).
struct CapabilityProviderConfig {
  std::string provider_id;
  std::optional<std::string> base_url;
  std::optional<std::uint32_t> memory_estimate_bytes;

  //! Reads the keys in that order; the first failure ends the read. An absent `providerId`
  //! fails with "Missing field `providerId`", a value that does not convert with its error and
  //! " on CapabilityProviderConfig.{key}".
  static napi::Result<CapabilityProviderConfig> from_napi_value(napi_env env, napi_value value);

  //! `error` with " on CapabilityProviderConfig.memoryEstimateBytes" appended.
  static napi::Error memory_estimate_field_error(napi::Error error);
};

}  // namespace vornek::node::providers

namespace vornek::node::providers::embedding_models {

//! The native value of a JavaScript `OpenAiCompatEmbeddingModel`: a shared reference to the
//! model, so that each instance releases only its own.
struct JsOpenAiCompatEmbeddingModel {
  static constexpr std::string_view kJsName = "OpenAiCompatEmbeddingModel";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::embedding_models::JsOpenAiCompatEmbeddingModel";
  std::shared_ptr<llm::OpenAiCompatEmbeddingModel> model;

  //! A new instance of the class registered on this thread, owning `value`; "Failed to get
  //! constructor of class `OpenAiCompatEmbeddingModel` in `ToNapiValue`" when the class is not
  //! registered. On failure the reference is released.
  static napi::Result<napi_value> to_napi_value(napi_env env, JsOpenAiCompatEmbeddingModel value);
};

}  // namespace vornek::node::providers::embedding_models
