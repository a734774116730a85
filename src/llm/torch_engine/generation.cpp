/*
 * Turns chat messages into generated text on a loaded engine, either as one result or piece by
 * piece through a callback. Both entry points build a prompt and hand it to one shared loop with a
 * callback for the kept token ids; the whole form collects the ids and decodes them together, the
 * streamed form pushes each through a stream decoder. The passes depend on each other: the prompt
 * runs first at position 0, and every later pass takes the token just sampled at the next
 * position. Failures travel as values and end the run.
 */
#include "llm/torch_engine/generation.hpp"

#include <span>

#include "llm/model_request.hpp"
#include "llm/torch_engine/log_targets.hpp"
#include "llm/torch_engine/sampler.hpp"
#include "telemetry/trace.hpp"
#include "tokenizer/stream_decoder.hpp"

namespace vornek::llm::torch_engine {

namespace {

// Without a kept configuration there is no architecture to choose a template by, so the GGUF
// prompt also serves that case; the test guards the dereference in the second return.
std::string prompt_of(const CandleEngine& engine, const std::vector<EngineMessage>& messages) {
  if (engine.format == EngineFormat::Gguf || !engine.config) return build_gguf_prompt(messages);
  return build_chat_prompt(engine.config->arch(), messages);
}

// The prompt's ids with the tokenizer's special tokens, cut from the front to the window left
// after max_tokens.
std::expected<std::vector<std::uint32_t>, CandleLlmError> prompt_ids(const CandleEngine& engine,
                                                                     const std::string& prompt,
                                                                     const GenerationSettings& s,
                                                                     bool warn) {
  auto encoded = engine.tokenizer.encode(prompt, true);
  if (!encoded)
    return std::unexpected(map_inference_error("tokenization failed: ", encoded.error().message()));
  std::vector<std::uint32_t> ids = std::move(encoded->ids);
  // With a context of 2048 and max_tokens 512 the prompt may keep 1536 ids. When max_tokens
  // reaches the context length the budget is 0, since the unsigned subtraction could otherwise
  // wrap to a huge number.
  const std::uint64_t budget =
      engine.context_length > s.max_tokens ? engine.context_length - s.max_tokens : 0;
  if (ids.size() > budget) {
    if (warn) {
      using telemetry::field;
      const std::uint64_t prompt_len = ids.size();
      if (engine.format == EngineFormat::Gguf) {
        VORNEK_EVENT(telemetry::Level::Warn, kEngineTarget,
                     "truncating prompt to fit context window", field("prompt_len", prompt_len),
                     field("max_prompt", budget));
      } else {
        VORNEK_EVENT(telemetry::Level::Warn, kSafetensorsTarget,
                     "truncating prompt to fit context window", field("prompt_len", prompt_len),
                     field("max_prompt", budget));
      }
    }
    // The newest ids survive: 2000 ids under a budget of 1536 lose their first 464, including a
    // special token at the front. A budget of 0 leaves nothing, which the next check turns into an
    // error.
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(budget));
  }
  if (ids.empty()) {
    // A pass over no token has no last position to sample from.
    return std::unexpected(
        map_inference_error("forward pass failed: ", "no prompt token fits the context window"));
  }
  return ids;
}

// The loop shared by both forms; each kept token goes to `keep`.
std::expected<void, CandleLlmError> generate(CandleEngine& engine, const std::string& prompt,
                                             const GenerationSettings& settings, bool warn,
                                             const std::function<void(std::uint32_t)>& keep) {
  // The cache must be emptied before the prefill, or entries of the previous generation would
  // precede this prompt.
  if (engine.format == EngineFormat::Safetensors) {
    if (auto reset = engine.model->reset_cache(); !reset) return std::unexpected(reset.error());
  }
  auto ids = prompt_ids(engine, prompt, settings, warn);
  if (!ids) return std::unexpected(std::move(ids.error()));
  const std::optional<std::uint32_t> stop = stop_token_of(engine);
  Sampler sampler(settings.temperature, settings.top_p);

  auto logits = engine.model->forward_last_logits(*ids, 0);
  if (!logits) return std::unexpected(std::move(logits.error()));
  auto token = sampler.sample(*logits);
  if (!token) return std::unexpected(map_inference_error("sampling failed: ", token.error()));
  const std::size_t k = ids->size();
  // With a prompt of 10 ids the kept tokens are fed at positions 10, 11, 12 and so on. Because the
  // prompt was cut to leave room for max_tokens, the highest position is at most context_length -
  // 1.
  for (std::uint32_t i = 0; i < settings.max_tokens; ++i) {
    // Tested before keep(), so the stop token reaches neither the text nor the completion count.
    if (stop && *token == *stop) break;
    keep(*token);
    const std::uint32_t single[] = {*token};
    logits = engine.model->forward_last_logits(single, k + i);
    if (!logits) return std::unexpected(std::move(logits.error()));
    token = sampler.sample(*logits);
    if (!token) return std::unexpected(map_inference_error("sampling failed: ", token.error()));
  }
  return {};
}

}  // namespace

GenerationSettings settings_of(const ModelRequest& request) {
  GenerationSettings settings;
  if (request.max_tokens) settings.max_tokens = *request.max_tokens;
  if (request.temperature) settings.temperature = *request.temperature;
  if (request.top_p) settings.top_p = *request.top_p;
  return settings;
}

CandleLlmError empty_slot_error() {
  return CandleLlmError::inference("engine slot empty under the mutex after successful load");
}

std::optional<std::uint32_t> stop_token_of(const CandleEngine& engine) {
  if (engine.format == EngineFormat::Gguf) {
    // The order decides when the tokenizer knows several: with both "</s>" and "<|im_end|>"
    // present, "</s>" is the stop token.
    for (std::string_view name : {"<|end|>", "</s>", "<|endoftext|>", "<|im_end|>"}) {
      if (auto id = engine.tokenizer.token_to_id(name)) return id;
    }
    // With no stop token, only max_tokens or an error ends the loop.
    return std::nullopt;
  }
  if (engine.config) {
    if (const auto* llama = std::get_if<LlamaConfig>(&*engine.config)) {
      if (llama->eos_token_id) {
        if (auto first = llama->eos_token_id->first()) return first;
      }
    }
  }
  return engine.eos_token_id;
}

std::expected<CompletionResult, CandleLlmError> run_completion(
    CandleEngine* engine, const std::vector<EngineMessage>& messages,
    const GenerationSettings& settings) {
  if (engine == nullptr) return std::unexpected(empty_slot_error());
  const std::string prompt = prompt_of(*engine, messages);
  CompletionResult result;
  // A failed encoding is not reported here, because generate() encodes the same prompt again and
  // returns that error.
  if (auto counted = engine->tokenizer.encode(prompt, true)) result.prompt_tokens = counted->size();
  std::vector<std::uint32_t> generated;
  auto done =
      generate(*engine, prompt, settings, true, [&](std::uint32_t id) { generated.push_back(id); });
  if (!done) return std::unexpected(std::move(done.error()));
  result.text = engine->tokenizer.decode(generated, true);
  result.completion_tokens = generated.size();
  return result;
}

void run_stream(CandleEngine* engine, const std::vector<EngineMessage>& messages,
                const GenerationSettings& settings, const std::function<void(StreamPiece)>& send) {
  if (engine == nullptr) {
    send(std::unexpected(empty_slot_error()));
    return;
  }
  const std::string prompt = prompt_of(*engine, messages);
  tokenizer::StreamDecoder decoder(engine->tokenizer, true);
  auto done = generate(*engine, prompt, settings, false, [&](std::uint32_t id) {
    // An empty piece means the decoder is still holding text back until later tokens complete it.
    std::string piece = decoder.step(id);
    if (!piece.empty()) send(std::move(piece));
  });
  if (!done) {
    // Pieces already sent stand, and text still held in the decoder is not flushed, so the error
    // is the last item.
    send(std::unexpected(std::move(done.error())));
    return;
  }
  std::string rest = decoder.flush();
  if (!rest.empty()) send(std::move(rest));
}

}  // namespace vornek::llm::torch_engine
