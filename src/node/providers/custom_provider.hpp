#pragma once
// `CustomProvider`: a provider whose work a JavaScript subclass does. The constructor binds the
// subclass's capability methods; the presets build one over the OpenAI-compatible protocol
// instead. Every instance holds a shared handle on its native provider, and every call takes a
// share of it, so a call outlives the instance that started it.

#include <memory>
#include <string_view>

namespace vornek::llm {
class CustomProvider;
}

namespace vornek::node::providers {

//! The native value of a `CustomProvider` instance.
struct JsCustomProvider {
  static constexpr std::string_view kJsName = "CustomProvider";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::custom::JsCustomProvider";
  std::shared_ptr<llm::CustomProvider> inner;
};

//! Declares `CustomProvider` and commits its member block.
void register_custom_provider_class();

}  // namespace vornek::node::providers
