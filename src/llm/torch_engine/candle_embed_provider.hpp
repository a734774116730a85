#pragma once
// CandleEmbedProvider: BERT sentence embeddings inside the process. Built loaded: create()
// fetches "config.json", "tokenizer.json" and "model.safetensors" through the Hub client (into
// its own cache) and builds the encoder, so the width is known at once. All texts of one call
// form one batch; each vector is the mean of its token states over the text's own attention
// mask, scaled to unit length.
//
// Locks: the engine slot (runtime/engine_slot.hpp) is used shared, its write lock held for a
// whole load; the engine has a blocking lock of its own, held for one batch, taken only after the
// slot's lock is released. A batch that throws marks the engine broken (every later batch fails)
// until it is unloaded and loaded again.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/embedding_model.hpp"
#include "llm/local_model.hpp"
#include "llm/torch_engine/candle_embed_error.hpp"
#include "llm/torch_engine/engine_builders.hpp"
#include "llm/torch_engine/weight_files.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/engine_slot.hpp"
#include "tokenizer/tokenizer.hpp"

namespace vornek::llm::torch_engine {

inline constexpr const char* kDefaultEmbedModel = "sentence-transformers/all-MiniLM-L6-v2";

struct CandleEmbedOptions {
  std::optional<std::string> model_id = {};
  std::optional<std::string> revision = {};
  std::optional<std::string> device = {};
  std::optional<std::string> cache_dir = {};  //!< kept; the Hub client's cache is used

  //! Device, then model id, then revision: the first given but empty fails (InvalidOptions).
  std::expected<void, CandleEmbedError> validate() const;
};

//! "cpu" (or absent); "cuda", "cuda:{ordinal}" and "metal" are refused as this build has no such
//! device; anything else is unrecognised. Every failure is InvalidOptions.
std::expected<ComputeDevice, CandleEmbedError> resolve_embed_device(
    const std::optional<std::string>& device);

//! A BERT config's `hidden_act`: BERT's own three, not the llama family's llm::Activation.
enum class BertActivation : std::uint8_t { Gelu, GeluApproximate, Relu };
//! The one kind of position embedding there is.
enum class PositionEmbeddingType : std::uint8_t { Absolute };

struct BertConfig {
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t intermediate_size = 0;
  BertActivation hidden_act = BertActivation::Gelu;
  double hidden_dropout_prob = 0;
  std::uint64_t max_position_embeddings = 0;
  std::uint64_t type_vocab_size = 0;
  double initializer_range = 0;
  double layer_norm_eps = 0;
  std::uint64_t pad_token_id = 0;
  std::optional<PositionEmbeddingType> position_embedding_type = {};
  bool use_cache = false;
  std::optional<double> classifier_dropout = {};
  std::optional<std::string> model_type = {};
};

//! The BERT configuration of a config.json text; failures end with the line and column.
std::expected<BertConfig, std::string> read_bert_config(std::string_view text);

//! One batch as the encoder takes it, row-major B × L.
struct BertBatch {
  std::size_t batch = 0;
  std::size_t length = 0;
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<float> mask;
};

//! A BERT encoder; one batch at a time (the engine's lock sees to that), on a blocking thread.
class BertEncoder {
 public:
  virtual ~BertEncoder() = default;
  //! The hidden states, B × L × hidden, row-major; failure: the library's text.
  virtual std::expected<std::vector<float>, std::string> forward(const BertBatch& batch) = 0;
};

//! Builds the encoder from the configuration and the weights file: "failed to load model
//! weights: …" or "failed to build BERT model: …" (ModelLoad).
using BertBuilder = std::function<std::expected<std::unique_ptr<BertEncoder>, CandleEmbedError>(
    const BertConfig& config, const std::string& weights_path, ComputeDevice device)>;

//! This build's builder, on the libtorch library (torch_engines.cpp); EngineNotAvailable in a
//! build without that library.
BertBuilder default_bert_builder();

struct CandleEmbedEngine {
  std::unique_ptr<BertEncoder> encoder;
  tokenizer::Tokenizer tokenizer;
  BertConfig config;
  ComputeDevice device = ComputeDevice::Cpu;
};

//! The vectors of a non-empty batch (blocking). Failures: Embedding with the step's prefix.
std::expected<std::vector<std::vector<float>>, CandleEmbedError> embed_batch(
    CandleEmbedEngine& engine, const std::vector<std::string>& texts);

struct EmbedLoadServices {
  HubRepoOpener open_repo;
  BertBuilder build;
};

//! The product's: the Hub client and this build's builder.
std::shared_ptr<const EmbedLoadServices> default_embed_services();

class CandleEmbedProvider : public EmbeddingModel,
                            public LocalModel,
                            public std::enable_shared_from_this<CandleEmbedProvider> {
 public:
  //! Checks the options and loads the model; no provider exists when either fails.
  static runtime::Awaitable<std::expected<std::shared_ptr<CandleEmbedProvider>, CandleEmbedError>>
  create(CandleEmbedOptions options, std::shared_ptr<const EmbedLoadServices> services);

  //! The model in use (the option, else the default), fixed for the provider's life.
  std::string model_id() const override { return model_id_; }
  //! The configuration's hidden size, from the load at creation.
  std::size_t dimensions() const override { return dims_; }

  //! Loads the engine unless the slot holds one.
  runtime::Awaitable<std::expected<void, CandleEmbedError>> load_engine();
  //! One vector per text; an empty list answers at once without loading.
  runtime::Awaitable<std::expected<std::vector<std::vector<float>>, CandleEmbedError>> embed_texts(
      std::vector<std::string> texts);

  // EmbeddingModel and LocalModel: failures as provider errors of "candle-embed".
  runtime::Awaitable<std::expected<EmbeddingResponse, LlmError>> embed(
      std::vector<std::string> texts) override;
  runtime::Awaitable<std::expected<void, LlmError>> load() override;
  runtime::Awaitable<std::expected<void, LlmError>> unload() override;
  runtime::Awaitable<bool> is_loaded() override;

  struct Held;  //!< the engine behind its blocking lock
  using Slot = runtime::EngineSlot<Held, CandleEmbedError>;

  CandleEmbedProvider(CandleEmbedOptions options, std::string model_id, std::size_t dims,
                      std::shared_ptr<const EmbedLoadServices> services,
                      std::shared_ptr<Held> held);

 private:
  CandleEmbedOptions options_;
  std::string model_id_;
  std::size_t dims_;
  std::shared_ptr<const EmbedLoadServices> services_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace vornek::llm::torch_engine
