#pragma once
// `ApiProtocol`: how a `CustomProvider` makes its calls: over the OpenAI-compatible HTTP
// protocol with a configuration (kind "openai", from `ApiProtocol.openai`), or through the
// JavaScript subclass's own methods (kind "custom", from `ApiProtocol.custom`). The class has
// no constructor; an instance never changes, and a provider built with it keeps its own copy
// of the configuration.

#include <memory>
#include <string_view>

namespace vornek::llm {
struct OpenAiCompatConfig;
}

namespace vornek::node::providers {

//! The native value of an `ApiProtocol` instance.
struct JsApiProtocol {
  static constexpr std::string_view kJsName = "ApiProtocol";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::api_protocol::JsApiProtocol";
  //! The configuration of kind "openai"; null for kind "custom".
  std::shared_ptr<const llm::OpenAiCompatConfig> openai;
};

//! Declares `ApiProtocol` and commits its member block.
void register_api_protocol_class();

}  // namespace vornek::node::providers
