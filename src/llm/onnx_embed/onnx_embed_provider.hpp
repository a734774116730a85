#pragma once
// TractEmbedProvider: sentence embeddings from an ONNX model of the fixed table (tract_models),
// run by ONNX Runtime inside the process. A provider exists only fully loaded: its constructor
// fetches the row's files into the model cache, loads the tokenizer and the session, and blocks
// its caller until all of that is done.
//
// Embedding tokenises the texts in chunks, runs the session once per chunk, pools the first
// output (the first token's vector, or the attention-masked mean) and scales each vector to unit
// length. Runs on one provider take turns on the session's lock; tokenising and pooling of
// concurrent calls proceed outside it. The runtime reports its failures as values, so no run can
// leave the lock unusable.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/embedding_model.hpp"
#include "llm/onnx_embed/onnx_embed_error.hpp"
#include "llm/onnx_embed/onnx_embed_models.hpp"
#include "onnx/onnx_runtime.hpp"
#include "runtime/asio_fwd.hpp"
#include "tokenizer/tokenizer.hpp"

namespace vornek::llm::onnx_embed {

//! The token count a text is cut to.
inline constexpr std::size_t kTractMaxLength = 512;

struct TractEmbedOptions {
  std::optional<std::uint32_t> max_batch_size = {};  //!< texts per run; 0 counts as 1
  std::optional<std::string> model_name = {};        //!< a table name; absent: BGESmallENV15
  std::optional<std::string> cache_dir = {};         //!< the model cache's root, used unchanged
  std::optional<bool> show_download_progress = {};   //!< accepted and never read
};

//! The session behind the lock that serialises its runs.
struct TractPlan {
  explicit TractPlan(onnx::Session s) : session(std::move(s)) {}
  std::mutex lock;
  onnx::Session session;
};

//! What one embedding call takes from its provider.
struct TractEmbedSettings {
  std::uint32_t dimensions = 0;
  bool cls_pooling = false;
  std::optional<std::uint32_t> max_batch_size;
  std::size_t input_count = 0;
};

//! The vectors of one call with the model that made them.
struct TractEmbedding {
  std::vector<std::vector<float>> embeddings;
  std::string model_id;
};

class TractEmbedProvider : public std::enable_shared_from_this<TractEmbedProvider> {
 public:
  //! Resolves the row, fetches its files (model, "tokenizer.json", extras) through the model
  //! cache on a private runtime, loads the tokenizer and the session; blocks until done.
  //! Failures: UnknownModel, Init.
  static std::expected<std::shared_ptr<TractEmbedProvider>, TractEmbedError> create(
      TractEmbedOptions options);

  //! The row's repository id (not its name).
  const std::string& model_id() const noexcept { return model_id_; }
  std::uint32_t dimensions() const noexcept { return settings_.dimensions; }

  //! The vectors of `texts`, one per text in order, computed on the blocking pool; an empty list
  //! answers at once without a run. Failures: Embed, TaskPanicked when the computation throws.
  runtime::Awaitable<std::expected<TractEmbedding, TractEmbedError>> embed(
      std::vector<std::string> texts) const;

  TractEmbedProvider(std::string model_id, TractEmbedSettings settings,
                     std::shared_ptr<TractPlan> plan,
                     std::shared_ptr<const tokenizer::Tokenizer> tokenizer);

 private:
  std::string model_id_;
  TractEmbedSettings settings_;
  std::shared_ptr<TractPlan> plan_;
  std::shared_ptr<const tokenizer::Tokenizer> tokenizer_;
};

//! The provider as an embedding model: failures become provider errors of "embed" carrying the
//! error's full text.
std::shared_ptr<EmbeddingModel> tract_embedding_model(std::shared_ptr<const TractEmbedProvider> p);

}  // namespace vornek::llm::onnx_embed
