#pragma once
// LlamaCppEngine: one llama.cpp model in memory with the context size its generations use, and
// the LoRA adapters mounted on it. Loading, adapter initialisation and activation block their
// thread: they run on the blocking pool.
//
// llama.cpp's backend is process-wide: an engine owns it from its load to its destruction, so
// at most one engine exists in the process at a time, and a second load fails until the first
// engine (and every generation still holding it) is gone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/llamacpp/llamacpp_error.hpp"

struct llama_model;
struct llama_context;
struct llama_adapter_lora;

namespace vornek::llm::llamacpp {

//! A context of this size is allocated by every call: a model's training context alone may be
//! large enough (128k tokens) to cost gigabytes per call, so without an explicit size it is
//! capped here.
inline constexpr std::uint32_t kDefaultContextCap = 4096;

struct EngineSettings {
  std::string path;  //!< the resolved GGUF file
  std::string model_name;
  std::optional<std::size_t> context_length;
  std::optional<std::uint32_t> n_gpu_layers;
};

class LlamaCppEngine {
 public:
  //! Loads the model (blocking). Failures: ModelLoad, with the backend released again.
  static std::expected<std::shared_ptr<LlamaCppEngine>, LlamaCppError> load(
      const EngineSettings& settings);

  //! Frees the model first, then releases the process-wide backend (the model's memory belongs
  //! to the backend's allocators).
  ~LlamaCppEngine();
  LlamaCppEngine(const LlamaCppEngine&) = delete;
  LlamaCppEngine& operator=(const LlamaCppEngine&) = delete;

  const std::string& model_name() const noexcept { return model_name_; }
  std::uint32_t n_ctx() const noexcept { return n_ctx_; }
  llama_model* model() const noexcept { return model_; }

  LlamaCppEngine(std::string model_name, llama_model* model, std::uint32_t n_ctx)
      : model_name_(std::move(model_name)), model_(model), n_ctx_(n_ctx) {}

 private:
  std::string model_name_;
  llama_model* model_;
  std::uint32_t n_ctx_;
};

//! The context size of an engine: the configured length when given (as 32 bits), else the
//! training length capped at kDefaultContextCap; a training length of 0 or less counts as
//! unknown and gives the cap.
std::uint32_t engine_context_size(std::optional<std::size_t> configured, std::int32_t trained);

//! A llama.cpp adapter handle, used by one context's activation at a time.
struct AdapterHandle {
  llama_adapter_lora* adapter = nullptr;
  std::mutex lock;
};

//! One mounted LoRA adapter. It holds the engine whose model owns the handle (llama.cpp frees
//! adapters with their model), and a generation activates only the adapters of its own engine.
struct LlamaCppAdapter {
  std::string name;  //!< the path as given
  std::string path;
  std::shared_ptr<AdapterHandle> handle;
  float scale = 1.0f;
  std::shared_ptr<const LlamaCppEngine> engine;
};

//! Initialises the adapter file at `path` on the engine's model (blocking). Failure: the
//! description of what failed, for the caller's AdapterFailed.
std::expected<llama_adapter_lora*, std::string> init_adapter(const LlamaCppEngine& engine,
                                                             const std::string& path);

//! Activates the snapshot's adapters of `engine` on a new context; with none, llama.cpp is not
//! called. Failure: AdapterFailed.
std::expected<void, LlamaCppError> activate_adapters(llama_context* context,
                                                     const LlamaCppEngine& engine,
                                                     const std::vector<LlamaCppAdapter>& snapshot);

}  // namespace vornek::llm::llamacpp
