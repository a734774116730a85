#pragma once
// `LlamaCppProvider`: a GGUF model run in this process, in JavaScript. Instances come only from
// the asynchronous `LlamaCppProvider.create`; each holds one native provider, whose engine slot
// `load`, `unload` and `isLoaded` act on and whose completion interface `complete`,
// `completeWithOptions` and `stream` call, so that completions use (and load) the very engine
// `load` loads. The value classes of the back-end are in llamacpp_values.hpp.

#include <memory>
#include <string_view>

namespace vornek::llm::llamacpp {
class LlamaCppProvider;
}  // namespace vornek::llm::llamacpp

namespace vornek::node::providers {

struct JsLlamaCppProvider {
  static constexpr std::string_view kJsName = "LlamaCppProvider";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::llamacpp::JsLlamaCppProvider";
  std::shared_ptr<llm::llamacpp::LlamaCppProvider> provider;
};

//! The back-end's classes and its role enumeration, in their load order.
void register_llamacpp_classes();

}  // namespace vornek::node::providers
