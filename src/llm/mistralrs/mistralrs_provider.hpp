#pragma once
// MistralRsProvider: a language model served in this process by the mistral.rs engine, which
// this build does not contain. The provider keeps its checked options; everything that needs
// the engine answers EngineNotAvailable at once, without touching a file or the network, and
// the provider stays usable.
//
// It is also a CompletionModel, whose complete and stream convert the request's messages first
// (so a refused image is reported as such) and then fail with the provider error of "mistralrs",
// and a LocalModel that is never loaded.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "llm/completion_model.hpp"
#include "llm/local_model.hpp"
#include "llm/mistralrs/mistralrs_error.hpp"
#include "llm/mistralrs/mistralrs_options.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm::mistralrs {

class MistralRsProvider final : public CompletionModel, public LocalModel {
 public:
  //! Refuses an absent or empty model id ("model_id must not be empty"); warns, when warnings
  //! are on, that a tokenizer repository (even an empty one) is ignored. Nothing else is checked.
  static std::expected<std::shared_ptr<MistralRsProvider>, MistralRsError> create(
      MistralRsOptions options);

  const MistralRsOptions& options() const noexcept { return options_; }

  //! The engine's own load: always EngineNotAvailable.
  runtime::Awaitable<std::expected<void, MistralRsError>> load_engine();
  //! The device the options name; none when they name none or a text that does not parse.
  std::optional<Device> configured_device() const;

  // CompletionModel
  std::string model_id() const override { return model_id_; }
  runtime::Awaitable<std::expected<ModelResponse, LlmError>> complete(
      ModelRequest request) override;
  runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest request) override;

  // LocalModel: load and the adapter operations fail as the engine's absence; unload succeeds,
  // nothing is ever loaded, no adapter is mounted; memory_bytes keeps the default (none).
  runtime::Awaitable<std::expected<void, LlmError>> load() override;
  runtime::Awaitable<std::expected<void, LlmError>> unload() override;
  runtime::Awaitable<bool> is_loaded() override;
  //! configured_device(), else the CPU (the interface's answer for a model without one).
  Device device() const override;
  runtime::Awaitable<std::expected<AdapterHandle, LlmError>> load_adapter(
      std::filesystem::path adapter_dir, AdapterRequest request) override;
  runtime::Awaitable<std::expected<void, LlmError>> unload_adapter(AdapterHandle handle) override;

  MistralRsProvider(MistralRsOptions options, std::string model_id)
      : options_(std::move(options)), model_id_(std::move(model_id)) {}

 private:
  MistralRsOptions options_;
  std::string model_id_;
};

//! The provider error of "mistralrs" carrying the error's display text.
LlmError to_provider_error(const MistralRsError& error);

}  // namespace vornek::llm::mistralrs
