#pragma once
// One generation on a loaded tensor-library engine: the engine's template, the prompt encoded and
// cut to the context window, a prefill at position 0, then one token per pass until the stop
// token or max_tokens. The whole form decodes the generated ids at the end; the streamed form
// hands out text as it becomes whole (a token may carry part of a character, and SentencePiece
// decoders drop a lone token's leading space), so the joined pieces equal the whole form's
// text. Everything here blocks its thread: it runs on the blocking pool, under the provider's
// engine lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "llm/torch_engine/candle_engine.hpp"
#include "llm/torch_engine/candle_error.hpp"
#include "llm/torch_engine/prompt_templates.hpp"

namespace vornek::llm {
struct ModelRequest;
}  // namespace vornek::llm

namespace vornek::llm::torch_engine {

//! What a request contributes to generation.
struct GenerationSettings {
  std::uint32_t max_tokens = 512;
  double temperature = 0.7;
  std::optional<double> top_p = {};
};

GenerationSettings settings_of(const ModelRequest& request);

struct CompletionResult {
  std::string text;
  std::uint64_t prompt_tokens = 0;  //!< of the whole prompt, before any cut (0 if it failed)
  std::uint64_t completion_tokens = 0;
};

//! One item of a stream: a text piece or the error that ends it.
using StreamPiece = std::expected<std::string, CandleLlmError>;

//! The text under "engine slot empty under the mutex after successful load".
CandleLlmError empty_slot_error();

//! The whole form; `engine` null fails with empty_slot_error(). Logs one WARN when the prompt
//! is cut.
std::expected<CompletionResult, CandleLlmError> run_completion(
    CandleEngine* engine, const std::vector<EngineMessage>& messages,
    const GenerationSettings& settings);

//! The streamed form: every non-empty piece, then at most one error, go to `send`.
void run_stream(CandleEngine* engine, const std::vector<EngineMessage>& messages,
                const GenerationSettings& settings, const std::function<void(StreamPiece)>& send);

//! The stop token: the kept llama configuration's first end-of-sequence id, else the engine's;
//! for GGUF engines the first of "<|end|>", "</s>", "<|endoftext|>", "<|im_end|>" the tokenizer
//! knows.
std::optional<std::uint32_t> stop_token_of(const CandleEngine& engine);

}  // namespace vornek::llm::torch_engine
