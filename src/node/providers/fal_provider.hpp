#pragma once
// `FalProvider` and `FalEmbeddingModel`: the fal provider and its embedding model in JavaScript.
// Instances come only from `FalProvider.create` and `FalProvider#embeddingModel`; each holds a
// shared handle on its native model, which no member changes, so calls may overlap freely.

#include <memory>
#include <string_view>

namespace vornek::llm {
class FalProvider;
class FalEmbeddingModel;
}  // namespace vornek::llm

namespace vornek::node::providers {

//! The native value of a `FalProvider` instance.
struct JsFalProvider {
  static constexpr std::string_view kJsName = "FalProvider";
  static constexpr std::string_view kNativePath = "vornek_node::providers::fal::JsFalProvider";
  std::shared_ptr<llm::FalProvider> provider;
};

//! The native value of a `FalEmbeddingModel` instance.
struct JsFalEmbeddingModel {
  static constexpr std::string_view kJsName = "FalEmbeddingModel";
  static constexpr std::string_view kNativePath =
      "vornek_node::providers::fal::JsFalEmbeddingModel";
  std::shared_ptr<llm::FalEmbeddingModel> model;
};

//! Declares `FalProvider` and `FalEmbeddingModel`, then commits their member blocks.
void register_fal_provider_classes();

}  // namespace vornek::node::providers
