#pragma once
// `Model`: the JavaScript face of every chat model. Its native value holds at most one provider
// (a vendor's, or a decorator around other models' providers) and, for in-process engines, the
// handle of the local model. Nothing in it changes after the object is made.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vornek::llm {
class CompletionModel;
class LocalModel;
}  // namespace vornek::llm

namespace vornek::node::providers {

//! What `new Model(config)` was given; each value unset when absent. Kept for subclasses, read
//! back only by `modelId`.
struct ModelConfigValues {
  std::optional<std::string> model_id;
  std::optional<std::uint64_t> context_length;
  std::optional<std::string> base_url;
  std::optional<std::uint64_t> memory_estimate_bytes;
  std::optional<std::uint64_t> max_output_tokens;
};

//! The native value of one `Model`. Factories and decorators set `provider`; the JavaScript
//! constructor sets only `model_config`; only in-process engines set `local_model`.
struct JsModel {
  static constexpr std::string_view kJsName = "Model";
  static constexpr std::string_view kNativePath = "vornek_node::providers::model::JsModel";
  std::optional<ModelConfigValues> model_config;
  std::shared_ptr<llm::CompletionModel> provider;
  std::shared_ptr<llm::LocalModel> local_model;
};

//! Declares `Model` and commits its main member block.
void register_model_class();

}  // namespace vornek::node::providers
