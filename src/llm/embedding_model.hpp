#pragma once
// EmbeddingModel: how every embedding model is reached. As with CompletionModel, each embed call
// is a lazy coroutine whose frame owns the moved texts and a shared reference to the model.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "llm/completion_model.hpp"
#include "llm/embedding_response.hpp"
#include "llm/llm_error.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class HttpClient;

class EmbeddingModel {
 public:
  virtual ~EmbeddingModel() = default;

  virtual std::string model_id() const = 0;
  //! The length of every vector the model gives.
  virtual std::size_t dimensions() const = 0;
  //! One vector per text, in the texts' order.
  virtual runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> embed(
      std::vector<std::string> texts) = 0;
  //! Always null; wrappers do not forward it.
  virtual const ModelAccessor* optional_accessor() const { return nullptr; }
  //! The model's own shared setting; null unless one was set.
  virtual std::shared_ptr<const ModelSharedSetting> shared_setting() const { return nullptr; }
  //! A new reference to the transport the model sends through; null for models without one.
  virtual std::shared_ptr<HttpClient> http_client() const { return nullptr; }
};

}  // namespace vornek::llm
