/*
 * Loads one llama.cpp model at a time and mounts LoRA adapters on it. A process-wide flag is
 * claimed before the backend is initialised and given back after it is freed, both when a load
 * fails and when an engine is destroyed. Adapters are initialised against a loaded engine's model
 * and later activated on a context, under the locks of their handles.
 */
#include "llm/llamacpp/llamacpp_engine.hpp"

#include <llama.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <string_view>

namespace vornek::llm::llamacpp {

namespace {

// Set while an engine (or a load in progress) owns llama.cpp's backend.
std::atomic<bool> backend_owned{false};

void discard_log(ggml_log_level, const char*, void*) {}

std::expected<void, LlamaCppError> acquire_backend() {
  bool expected = false;
  // Test and set are one atomic step, so of two racing loads only one goes on; the other fails
  // before touching the backend.
  if (!backend_owned.compare_exchange_strong(expected, true)) {
    return std::unexpected(
        LlamaCppError::model_load("failed to init llama backend: BackendAlreadyInitialized"));
  }
  llama_backend_init();
  llama_log_set(discard_log, nullptr);
  return {};
}

void release_backend() {
  llama_backend_free();
  // Cleared last, since a load that won the flag earlier could initialise the backend while it is
  // still being freed.
  backend_owned.store(false);
}

// The path as a NUL-terminated text; a NUL inside cannot be passed to llama.cpp.
std::expected<std::string, std::string> c_path(const std::string& path) {
  // c_str() readers stop at the first NUL, so llama.cpp would open a shorter path than the one
  // given.
  if (path.find('\0') != std::string::npos) return std::unexpected("null byte in string " + path);
  return path;
}

}  // namespace

std::uint32_t engine_context_size(std::optional<std::size_t> configured, std::int32_t trained) {
  if (configured) return static_cast<std::uint32_t>(*configured);
  // Without this test a length of 0 would come out of the minimum as 0; a length of 131072 gives
  // 4096, and 2048 stays 2048.
  if (trained <= 0) return kDefaultContextCap;
  return std::min(static_cast<std::uint32_t>(trained), kDefaultContextCap);
}

std::expected<std::shared_ptr<LlamaCppEngine>, LlamaCppError> LlamaCppEngine::load(
    const EngineSettings& settings) {
  if (auto acquired = acquire_backend(); !acquired) return std::unexpected(acquired.error());
  llama_model_params params = llama_model_default_params();
  if (settings.n_gpu_layers) {
    // The field is signed, so 4294967295 is cut to 2147483647 instead of wrapping to -1.
    params.n_gpu_layers =
        static_cast<std::int32_t>(std::min<std::uint32_t>(*settings.n_gpu_layers, INT32_MAX));
  }
  auto path = c_path(settings.path);
  llama_model* model = path ? llama_model_load_from_file(path->c_str(), params) : nullptr;
  if (model == nullptr) {
    // No engine exists yet whose destructor would do this, and a flag left set would make every
    // later load fail.
    release_backend();
    return std::unexpected(
        LlamaCppError::model_load(path ? "null result from llama cpp" : path.error()));
  }
  const std::uint32_t n_ctx =
      engine_context_size(settings.context_length, llama_model_n_ctx_train(model));
  return std::make_shared<LlamaCppEngine>(settings.model_name, model, n_ctx);
}

LlamaCppEngine::~LlamaCppEngine() {
  llama_model_free(model_);
  release_backend();
}

std::expected<llama_adapter_lora*, std::string> init_adapter(const LlamaCppEngine& engine,
                                                             const std::string& path) {
  auto text = c_path(path);
  if (!text) return std::unexpected(text.error());
  llama_adapter_lora* adapter = llama_adapter_lora_init(engine.model(), text->c_str());
  if (adapter == nullptr) return std::unexpected(std::string("null result from llama cpp"));
  return adapter;
}

std::expected<void, LlamaCppError> activate_adapters(llama_context* context,
                                                     const LlamaCppEngine& engine,
                                                     const std::vector<LlamaCppAdapter>& snapshot) {
  std::vector<const LlamaCppAdapter*> mine;
  for (const LlamaCppAdapter& entry : snapshot) {
    if (entry.engine.get() == &engine) mine.push_back(&entry);
  }
  if (mine.empty()) return {};
  std::vector<std::unique_lock<std::mutex>> locks;
  std::vector<llama_adapter_lora*> adapters;
  std::vector<float> scales;
  for (const LlamaCppAdapter* entry : mine) {
    // Each lock is held until llama.cpp has returned; adapters and scales grow together, so one
    // index means the same entry in both.
    locks.emplace_back(entry->handle->lock);
    adapters.push_back(entry->handle->adapter);
    scales.push_back(entry->scale);
  }
  const std::int32_t result =
      llama_set_adapters_lora(context, adapters.data(), adapters.size(), scales.data());
  locks.clear();
  if (result != 0) {
    return std::unexpected(LlamaCppError::adapter_failed(
        "llama_set_adapters_lora returned " + std::to_string(result) + " when activating " +
        std::to_string(adapters.size()) + " adapter(s)"));
  }
  return {};
}

}  // namespace vornek::llm::llamacpp
