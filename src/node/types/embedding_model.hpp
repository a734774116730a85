#pragma once
// `EmbeddingModel`: texts to vectors. Instances made by the cloud factories hold a ready native
// embedding model; instances made by `new` hold only the optional values of their config and
// serve JavaScript subclasses that bring their own `embed`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vornek::llm {
class EmbeddingModel;
}

namespace vornek::node::types {

//! The values `new EmbeddingModel(config)` was given; each unset when absent.
struct EmbeddingModelSettings {
  std::optional<std::string> model_id;
  std::optional<std::uint32_t> dimensions;
  std::optional<std::string> base_url;  //!< kept, read by no member
};

//! The native value of one instance: a factory sets `provider` and leaves `config` absent; the
//! constructor does the opposite.
struct JsEmbeddingModel {
  static constexpr std::string_view kJsName = "EmbeddingModel";
  static constexpr std::string_view kNativePath = "vornek_node::types::embedding::JsEmbeddingModel";
  std::optional<EmbeddingModelSettings> config;
  std::shared_ptr<llm::EmbeddingModel> provider;
};

//! Declares `EmbeddingModel`, then commits its member block of the constructor, the instance
//! `embed`, the four cloud factories and the two getters.
void register_embedding_model();

}  // namespace vornek::node::types
