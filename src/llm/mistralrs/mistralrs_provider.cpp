/*
 * Builds the provider from its options and answers its calls with fixed results, since no engine
 * stands behind them. create is the gate for the model id; after it the stored options are only
 * read. Engine errors start as MistralRsError and pass through to_provider_error where a caller
 * expects an LlmError, while load_engine hands them out unconverted. No method changes the object,
 * so the calls need no order among themselves.
 */
#include "llm/mistralrs/mistralrs_provider.hpp"

#include <asio/awaitable.hpp>

#include "common/debug_quote.hpp"
#include "llm/mistralrs/mistralrs_messages.hpp"
#include "telemetry/trace.hpp"

namespace vornek::llm::mistralrs {

namespace {

constexpr std::string_view kLogTarget = "vornek_llm_mistral::provider";

LlmError engine_missing() {
  return to_provider_error(MistralRsError::engine_not_available());
}

// A request's messages are checked before the missing engine is reported, so that a caller
// learns of a message no engine would take.
std::expected<void, LlmError> refuse_request(const ModelRequest& request) {
  // The converted messages are thrown away; only a refusal matters. A request with an image given
  // by URL therefore ends with the Unsupported error, and a plain text one goes on to the engine
  // error below.
  auto converted = convert_messages(request.messages);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return std::unexpected(engine_missing());
}

}  // namespace

std::string MistralRsError::message() const {
  switch (kind_) {
    case Kind::InvalidOptions:
      return "mistral.rs invalid options: " + detail_;
    case Kind::Init:
      return "mistral.rs init failed: " + detail_;
    case Kind::Inference:
      return "mistral.rs inference failed: " + detail_;
    case Kind::EngineNotAvailable:
      return "mistral.rs engine not available: compile with the `engine` feature";
    case Kind::AdapterFailed:
      return "mistral.rs adapter mount failed: " + detail_;
  }
  // Reached only if kind_ holds none of the listed values; the detail then stands without a
  // prefix.
  return detail_;
}

LlmError to_provider_error(const MistralRsError& error) {
  // Only the text goes across, not the kind, so callers of the LlmError can tell the kinds apart
  // by the message prefix alone.
  return LlmError::provider("mistralrs", error.message());
}

std::expected<std::shared_ptr<MistralRsProvider>, MistralRsError> MistralRsProvider::create(
    MistralRsOptions options) {
  // Only emptiness is tested: a model id of blanks is the engine's to refuse.
  if (!options.base.model_id || options.base.model_id->empty())
    return std::unexpected(MistralRsError::invalid_options("model_id must not be empty"));
  if (options.base.tokenizer_repo) {
    VORNEK_WARN(kLogTarget,
                "MistralRsOptions.tokenizer_repo is ignored — mistral.rs has no "
                "separate-tokenizer-repo hook; switch to the candle backend if you need it",
                field("tokenizer_repo", common::debug_quote(*options.base.tokenizer_repo)));
  }
  // Copied, not moved, and before options is given away: the id must also stay in the options that
  // options() returns.
  std::string model_id = *options.base.model_id;
  return std::make_shared<MistralRsProvider>(std::move(options), std::move(model_id));
}

runtime::Awaitable<std::expected<void, MistralRsError>> MistralRsProvider::load_engine() {
  co_return std::unexpected(MistralRsError::engine_not_available());
}

std::optional<Device> MistralRsProvider::configured_device() const {
  // An absent device and one that fails to parse both give nullopt; the parse error is dropped
  // here.
  if (!options_.base.device) return std::nullopt;
  auto parsed = Device::parse(*options_.base.device);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

runtime::Awaitable<std::expected<ModelResponse, LlmError>> MistralRsProvider::complete(
    ModelRequest request) {
  // Reading error() without a test relies on refuse_request returning an error on both of its
  // paths. A success path added there would make this read undefined, here and in stream.
  co_return std::unexpected(refuse_request(request).error());
}

runtime::Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>>
MistralRsProvider::stream(ModelRequest request) {
  co_return std::unexpected(refuse_request(request).error());
}

runtime::Awaitable<std::expected<void, LlmError>> MistralRsProvider::load() {
  co_return std::unexpected(engine_missing());
}

runtime::Awaitable<std::expected<void, LlmError>> MistralRsProvider::unload() {
  // A default-constructed expected<void> is the success value, so repeated calls succeed too.
  co_return std::expected<void, LlmError>();
}

runtime::Awaitable<bool> MistralRsProvider::is_loaded() {
  co_return false;
}

Device MistralRsProvider::device() const {
  return configured_device().value_or(Device(CpuDevice{}));
}

runtime::Awaitable<std::expected<AdapterHandle, LlmError>> MistralRsProvider::load_adapter(
    std::filesystem::path, AdapterRequest) {
  co_return std::unexpected(engine_missing());
}

runtime::Awaitable<std::expected<void, LlmError>> MistralRsProvider::unload_adapter(AdapterHandle) {
  co_return std::unexpected(engine_missing());
}

}  // namespace vornek::llm::mistralrs
