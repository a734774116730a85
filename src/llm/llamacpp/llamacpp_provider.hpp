#pragma once
// LlamaCppProvider: a GGUF model run inside this process through llama.cpp. Built from its
// options without touching a file; the engine is loaded on first use or by load(), on a
// blocking thread, and its initial LoRA adapters are mounted right after. Generations take a
// reference to the engine and a snapshot of the adapters and run on blocking threads, each in a
// context of its own, so several may run at once on one model.
//
// Locks: the engine slot's (runtime/engine_slot.hpp) write lock is held for a whole load
// (resolution, download, model load); the adapter registry's lock is taken after the slot's or
// alone, never the other way.
//
// The provider is also a CompletionModel (the messages of a request; a present max_tokens caps
// the generated tokens, every other setting is ignored: the sampler chain is fixed) and a
// LocalModel (its failures as provider errors of "llamacpp").

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "llm/completion_model.hpp"
#include "llm/llamacpp/llamacpp_engine.hpp"
#include "llm/llamacpp/llamacpp_error.hpp"
#include "llm/llamacpp/llamacpp_generation.hpp"
#include "llm/llamacpp/llamacpp_options.hpp"
#include "llm/llamacpp/model_files.hpp"
#include "llm/local_model.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm::llamacpp {

namespace detail {
struct ProviderState;
struct StreamState;
}  // namespace detail

//! A streamed generation: text chunks, then one chunk with the finish reason, or an error item.
//! At most 32 items wait in it; the generation waits while it is full. Dropping it stops the
//! generation at its next token.
class LlamaCppStream {
 public:
  explicit LlamaCppStream(std::shared_ptr<detail::StreamState> state);
  ~LlamaCppStream();
  LlamaCppStream(const LlamaCppStream&) = delete;
  LlamaCppStream& operator=(const LlamaCppStream&) = delete;
  //! The next item, or nullopt once the generation has ended and everything was read.
  runtime::Awaitable<std::optional<LlamaCppStreamItem>> next();

 private:
  std::shared_ptr<detail::StreamState> state_;
};

class LlamaCppProvider final : public CompletionModel,
                               public LocalModel,
                               public std::enable_shared_from_this<LlamaCppProvider> {
 public:
  //! Checks the options (LlamaCppOptions::validate) and warns that a tokenizer repository is
  //! ignored. `open_files` (not empty) answers repository files for model ids that are not
  //! local paths: model_cache_files() in the product (cache_model_files.hpp).
  static std::expected<std::shared_ptr<LlamaCppProvider>, LlamaCppError> from_options(
      LlamaCppOptions options, ModelFilesOpener open_files);

  const LlamaCppOptions& options() const noexcept;

  //! The configured model id, or "llamacpp".
  std::string model_id() const override;

  //! Loads the engine when it is not loaded (the initial adapters with it).
  runtime::Awaitable<std::expected<void, LlamaCppError>> load_engine();
  //! The loaded engine, loading it first when the slot is empty. Only the caller that loaded
  //! it mounts the initial adapters; their failure is its error, with the engine left loaded.
  runtime::Awaitable<std::expected<std::shared_ptr<const LlamaCppEngine>, LlamaCppError>>
  ensure_loaded();
  //! Copies of the mounted adapters.
  runtime::Awaitable<std::vector<LlamaCppAdapter>> adapter_snapshot();

  //! The whole form of one generation.
  runtime::Awaitable<std::expected<LlamaCppInferenceResult, LlamaCppError>> generate(
      std::vector<LlamaCppChatMessage> messages, GenerationLimits limits = {});
  //! The streamed form; the generation runs on a task of the calling task's runtime.
  std::unique_ptr<LlamaCppStream> generate_stream(std::vector<LlamaCppChatMessage> messages,
                                                  GenerationLimits limits = {});

  // LocalModel
  runtime::Awaitable<std::expected<void, LlmError>> load() override;
  //! Empties the engine slot and the adapter registry; running generations keep their engine.
  runtime::Awaitable<std::expected<void, LlmError>> unload() override;
  runtime::Awaitable<bool> is_loaded() override;

  // CompletionModel
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;

  explicit LlamaCppProvider(std::shared_ptr<detail::ProviderState> state);

 private:
  std::shared_ptr<detail::ProviderState> state_;
};

}  // namespace vornek::llm::llamacpp
