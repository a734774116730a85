/*
 * Creates the module's JavaScript error classes from one constant table and puts them on its
 * exports. register_error_class_hook hands register_error_classes to the module loader, which
 * later calls it with an environment and the exports object; that call walks the table from top to
 * bottom and stops at the first failure. The names are the link to the error converters, which set
 * class_name to a name from this table, so renaming or removing a row must be matched there.
 */
#include "node/errors/error_classes.hpp"

#include "napi/error_class.hpp"
#include "napi/module_register.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::node::errors {

namespace {
// Marks a class without a parent in the table. Only VornekError uses it, so every other row
// reaches VornekError through its chain of parents, and a script can catch them all with one
// instanceof test.
constexpr std::optional<std::string_view> kRoot = std::nullopt;
}  // namespace

// Parents always precede their children.
const std::array<ErrorClassRow, 103> kErrorClasses = {{
    {"VornekError", kRoot},
    {"AuthError", "VornekError"},
    {"RateLimitError", "VornekError"},
    {"TimeoutError", "VornekError"},
    {"ValidationError", "VornekError"},
    {"ContentPolicyError", "VornekError"},
    {"UnsupportedError", "VornekError"},
    {"ComputeError", "VornekError"},
    {"MediaError", "VornekError"},
    {"ProviderError", "VornekError"},
    {"LlamaCppError", "ProviderError"},
    {"LlamaCppInvalidOptionsError", "LlamaCppError"},
    {"LlamaCppModelLoadError", "LlamaCppError"},
    {"LlamaCppInferenceError", "LlamaCppError"},
    {"LlamaCppEngineNotAvailableError", "LlamaCppError"},
    {"LlamaCppAdapterFailedError", "LlamaCppError"},
    {"CandleLlmError", "ProviderError"},
    {"CandleLlmInvalidOptionsError", "CandleLlmError"},
    {"CandleLlmModelLoadError", "CandleLlmError"},
    {"CandleLlmInferenceError", "CandleLlmError"},
    {"CandleLlmEngineNotAvailableError", "CandleLlmError"},
    {"CandleLlmUnsupportedError", "CandleLlmError"},
    {"CandleEmbedError", "ProviderError"},
    {"CandleEmbedInvalidOptionsError", "CandleEmbedError"},
    {"CandleEmbedModelLoadError", "CandleEmbedError"},
    {"CandleEmbedEmbeddingError", "CandleEmbedError"},
    {"CandleEmbedEngineNotAvailableError", "CandleEmbedError"},
    {"CandleEmbedTaskPanickedError", "CandleEmbedError"},
    {"MistralRsError", "ProviderError"},
    {"MistralRsInvalidOptionsError", "MistralRsError"},
    {"MistralRsInitError", "MistralRsError"},
    {"MistralRsInferenceError", "MistralRsError"},
    {"MistralRsEngineNotAvailableError", "MistralRsError"},
    {"MistralRsAdapterFailedError", "MistralRsError"},
    {"WhisperError", "ProviderError"},
    {"WhisperInvalidOptionsError", "WhisperError"},
    {"WhisperModelLoadError", "WhisperError"},
    {"WhisperTranscriptionError", "WhisperError"},
    {"WhisperEngineNotAvailableError", "WhisperError"},
    {"WhisperIoError", "WhisperError"},
    {"TtsError", "ProviderError"},
    {"TtsInvalidOptionsError", "TtsError"},
    {"TtsModelLoadError", "TtsError"},
    {"TtsSynthesisError", "TtsError"},
    {"TtsEngineNotAvailableError", "TtsError"},
    {"PiperError", "ProviderError"},
    {"PiperInvalidOptionsError", "PiperError"},
    {"PiperModelLoadError", "PiperError"},
    {"PiperSynthesisError", "PiperError"},
    {"PiperEngineNotAvailableError", "PiperError"},
    {"DiffusionError", "ProviderError"},
    {"DiffusionInvalidOptionsError", "DiffusionError"},
    {"DiffusionModelLoadError", "DiffusionError"},
    {"DiffusionGenerationError", "DiffusionError"},
    {"DiffusionEngineNotAvailableError", "DiffusionError"},
    {"FastEmbedError", "ProviderError"},
    {"EmbedUnknownModelError", "FastEmbedError"},
    {"EmbedInitError", "FastEmbedError"},
    {"EmbedEmbedError", "FastEmbedError"},
    {"EmbedMutexPoisonedError", "FastEmbedError"},
    {"EmbedTaskPanickedError", "FastEmbedError"},
    {"TractError", "ProviderError"},
    {"PeerEncodeError", "VornekError"},
    {"PeerTransportError", "VornekError"},
    {"PeerEnvelopeVersionError", "VornekError"},
    {"PeerWorkflowError", "VornekError"},
    {"PeerTlsError", "VornekError"},
    {"PeerUnknownStepError", "VornekError"},
    {"PersistError", "VornekError"},
    {"CacheError", "VornekError"},
    {"DownloadError", "CacheError"},
    {"CacheDirError", "CacheError"},
    {"IoError", "CacheError"},
    {"PromptError", "VornekError"},
    {"PromptMissingVariableError", "PromptError"},
    {"PromptNotFoundError", "PromptError"},
    {"PromptVersionNotFoundError", "PromptError"},
    {"PromptIoError", "PromptError"},
    {"PromptYamlError", "PromptError"},
    {"PromptJsonError", "PromptError"},
    {"PromptValidationError", "PromptError"},
    {"MemoryError", "VornekError"},
    {"MemoryNoEmbedderError", "MemoryError"},
    {"MemoryZarnError", "MemoryError"},
    {"MemoryEmbeddingError", "MemoryError"},
    {"MemoryNotFoundError", "MemoryError"},
    {"MemorySerializationError", "MemoryError"},
    {"MemoryIoError", "MemoryError"},
    {"MemoryBackendError", "MemoryError"},
    {"MusicError", "VornekError"},
    {"MusicEngineNotAvailableError", "MusicError"},
    {"MusicNotYetImplementedError", "MusicError"},
    {"MusicHfHubError", "MusicError"},
    {"MusicIoError", "MusicError"},
    {"MusicCandleError", "MusicError"},
    {"MusicInvalidInputError", "MusicError"},
    {"VcError", "VornekError"},
    {"VcEngineNotAvailableError", "VcError"},
    {"VcModelLoadError", "VcError"},
    {"VcConversionError", "VcError"},
    {"VcVoiceNotFoundError", "VcError"},
    {"VcUnsupportedError", "VcError"},
    {"VcIoError", "VcError"},
}};

// A parent is passed by name, so its class has to exist by the time a child's row is reached.
// DownloadError, for example, names CacheError, which names VornekError; the table order makes
// them as VornekError, CacheError, DownloadError, and an instance of the last is then an instance
// of all three. A new row therefore goes anywhere below its parent's row, and the array size
// changes with it, here and in the header.
napi::Result<napi_value> register_error_classes(napi_env env, napi_value exports) {
  for (const ErrorClassRow& row : kErrorClasses) {
    auto registered = napi::register_error_class(env, row.name, row.parent);
    // The export finds the class by name alone, so it has to follow the registration and is
    // skipped if that failed. Reusing the same variable lets the single check below cover both
    // steps, whichever one went wrong.
    if (registered) registered = napi::export_class_to(env, exports, row.name);
    if (!registered) {
      // The first failure stops the table; loading the module throws it.
      std::move(registered.error()).throw_into(env);
      // This returns normally because the failure is already pending as an exception on env.
      // Classes from earlier rows have been set on exports by then; those from later rows are
      // never made.
      return exports;
    }
  }
  // A failure here goes back as the error of the returned Result, unlike a failed row, which is
  // thrown into env above.
  auto undefined = napi::get_undefined(env);
  if (!undefined) return std::unexpected(std::move(undefined.error()));
  return exports;
}

// No class is made at this point, as there is no environment to make it in; only the function is
// handed over. It has to be called before the module's exports are initialised for the hook to
// take part.
void register_error_class_hook() {
  napi::register_module_exports(register_error_classes);
}

}  // namespace vornek::node::errors
