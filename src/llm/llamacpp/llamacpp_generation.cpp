#include "llm/llamacpp/llamacpp_generation.hpp"

#include <llama.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>

#include "common/usable_cores.hpp"
#include "common/utf8_decoder.hpp"

namespace vornek::llm::llamacpp {

namespace {

// The sampler chain, the same for every call.
constexpr float kTemperature = 0.8f;
constexpr float kTopP = 0.95f;
constexpr float kMinP = 0.05f;
constexpr std::uint32_t kSeed = 1234;

// One stretch of the prompt: the template's own text (its control tokens are parsed) or one
// message's content (taken as plain text).
struct PromptPiece {
  std::string text;
  bool template_text;
};

// Markers stand for the contents while the template is applied; the nonce keeps them out of
// every content (U+E000 and U+E001 are private-use characters).
std::string content_marker(const std::string& nonce, std::size_t index) {
  return "\xEE\x80\x80" + nonce + std::to_string(index) + "\xEE\x80\x81";
}

std::string marker_nonce(const std::vector<LlamaCppChatMessage>& messages) {
  for (std::size_t attempt = 0;; ++attempt) {
    const std::string nonce = "vornek" + std::to_string(attempt) + ":";
    bool clashes = false;
    for (const auto& message : messages) {
      if (message.content.find("\xEE\x80\x80" + nonce) != std::string::npos) clashes = true;
    }
    if (!clashes) return nonce;
  }
}

// The ChatML form built here when the template cannot be applied.
std::vector<PromptPiece> chatml_pieces(const std::vector<LlamaCppChatMessage>& messages) {
  std::vector<PromptPiece> pieces;
  for (const auto& message : messages) {
    pieces.push_back({std::string("<|im_start|>") + role_name(message.role) + "\n", true});
    pieces.push_back({message.content, false});
    pieces.push_back({"<|im_end|>\n", true});
  }
  pieces.push_back({"<|im_start|>assistant\n", true});
  return pieces;
}

// The model's template (or llama.cpp's "chatml") applied with markers in place of the contents,
// cut at the markers; nullopt when the template cannot be applied or lost a marker.
std::optional<std::vector<PromptPiece>> template_pieces(
    const llama_model* model, const std::vector<LlamaCppChatMessage>& messages) {
  const char* model_template = llama_model_chat_template(model, nullptr);
  const char* template_text = model_template != nullptr ? model_template : "chatml";
  const std::string nonce = marker_nonce(messages);
  std::vector<std::string> markers;
  std::vector<llama_chat_message> chat;
  markers.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) markers.push_back(content_marker(nonce, i));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    chat.push_back({role_name(messages[i].role), markers[i].c_str()});
  }
  std::string rendered(1024, '\0');
  std::int32_t size = llama_chat_apply_template(template_text, chat.data(), chat.size(), true,
                                                rendered.data(), rendered.size());
  if (size > static_cast<std::int32_t>(rendered.size())) {
    rendered.resize(size);
    size = llama_chat_apply_template(template_text, chat.data(), chat.size(), true, rendered.data(),
                                     rendered.size());
  }
  if (size < 0 || size > static_cast<std::int32_t>(rendered.size())) return std::nullopt;
  rendered.resize(size);
  std::vector<PromptPiece> pieces;
  std::size_t at = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::size_t found = rendered.find(markers[i], at);
    if (found == std::string::npos) return std::nullopt;
    pieces.push_back({rendered.substr(at, found - at), true});
    pieces.push_back({messages[i].content, false});
    at = found + markers[i].size();
  }
  pieces.push_back({rendered.substr(at), true});
  return pieces;
}

std::vector<PromptPiece> prompt_pieces(const llama_model* model,
                                       const std::vector<LlamaCppChatMessage>& messages) {
  for (const auto& message : messages) {
    // A content that cannot become a NUL-terminated text cannot go through the template.
    if (message.content.find('\0') != std::string::npos) return chatml_pieces(messages);
  }
  if (auto pieces = template_pieces(model, messages)) return std::move(*pieces);
  return chatml_pieces(messages);
}

std::expected<void, std::string> tokenize_into(const llama_vocab* vocab, std::string_view text,
                                               bool parse_special, std::vector<llama_token>& out) {
  if (text.empty()) return {};
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected("null byte in prompt at position " + std::to_string(text.find('\0')));
  }
  const std::size_t start = out.size();
  out.resize(start + text.size() + 1);
  std::int32_t n =
      llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), out.data() + start,
                     static_cast<std::int32_t>(text.size() + 1), false, parse_special);
  if (n < 0) {
    out.resize(start + static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()),
                       out.data() + start, -n, false, parse_special);
  }
  if (n < 0) return std::unexpected("llama_tokenize returned " + std::to_string(n));
  out.resize(start + static_cast<std::size_t>(n));
  return {};
}

// The most threads a call computes on, to which llama.cpp's default counts are cut; asked once
// per call. No more threads than this process may run on at once: llama.cpp's threads meet at a
// spinning barrier after every operation, and a thread without a CPU of its own holds the others
// there (on two CPUs, four threads made a tiny model's token take a hundred times as long).
//
// A model narrower than kNarrowModel computes on one thread: a token's products are then less
// work than the threads' meeting after each of them, and on a machine whose CPUs are busy with
// other processes a meeting waits for a thread the scheduler has not run yet (a 32-wide model's
// token took 40 ms on four threads there, 3 ms on one).
//
// Under ThreadSanitizer one thread computes: ggml, built without instrumentation, hands work
// between its threads through atomics the sanitizer cannot see, and it would take their copies
// (memcpy is intercepted everywhere) for races.
constexpr std::int32_t kNarrowModel = 256;

std::int32_t thread_cap(const llama_model* model) {
#if defined(__SANITIZE_THREAD__)
  return 1;
#endif
  if (llama_model_n_embd(model) < kNarrowModel) return 1;
  return common::usable_cores();
}

std::string decode_error_text(std::int32_t result) {
  if (result == 1) return "Decode Error 1: NoKvCacheSlot";
  if (result == -1) return "Decode Error -1: n_tokens == 0";
  return "Decode Error " + std::to_string(result) + ": unknown";
}

// What a call owns in llama.cpp, released whatever its outcome.
struct ContextDeleter {
  void operator()(llama_context* context) const { llama_free(context); }
};
struct SamplerDeleter {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};
struct BatchOwner {
  llama_batch batch;
  explicit BatchOwner(std::int32_t capacity) : batch(llama_batch_init(capacity, 0, 1)) {}
  ~BatchOwner() { llama_batch_free(batch); }
  BatchOwner(const BatchOwner&) = delete;
  BatchOwner& operator=(const BatchOwner&) = delete;
  void add(llama_token token, llama_pos position, bool logits) {
    const std::int32_t i = batch.n_tokens++;
    batch.token[i] = token;
    batch.pos[i] = position;
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    batch.logits[i] = logits;
  }
};

// The text of a token, through the call's decoder; nullopt when llama.cpp cannot render it.
std::optional<std::string> token_text(const llama_vocab* vocab, llama_token token,
                                      common::Utf8Decoder& decoder) {
  std::string piece(64, '\0');
  std::int32_t n = llama_token_to_piece(vocab, token, piece.data(),
                                        static_cast<std::int32_t>(piece.size()), 0, true);
  if (n < 0) {
    piece.resize(static_cast<std::size_t>(-n));
    n = llama_token_to_piece(vocab, token, piece.data(), -n, 0, true);
  }
  if (n < 0) return std::nullopt;
  piece.resize(static_cast<std::size_t>(n));
  std::string text;
  decoder.decode(piece, text);
  return text;
}

struct LoopOutcome {
  std::string finish_reason;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  float seconds = 0;
};

// Steps shared by both forms; `emit` gets each token's text and answers false to stop.
std::expected<LoopOutcome, LlamaCppError> run_generation(
    const LlamaCppEngine& engine, const std::vector<LlamaCppAdapter>& adapters,
    const std::vector<LlamaCppChatMessage>& messages, GenerationLimits limits,
    const std::function<bool(std::string)>& emit, bool& stopped) {
  auto tokens = prompt_tokens(engine, messages);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  const std::uint32_t n_ctx = engine.n_ctx();
  llama_context_params params = llama_context_default_params();
  params.n_ctx = n_ctx;
  params.n_batch = n_ctx;
  const std::int32_t threads = thread_cap(engine.model());
  params.n_threads = std::max(1, std::min(params.n_threads, threads));
  params.n_threads_batch = std::max(1, std::min(params.n_threads_batch, threads));
  std::unique_ptr<llama_context, ContextDeleter> context(
      llama_init_from_model(engine.model(), params));
  if (!context) {
    return std::unexpected(
        LlamaCppError::inference("failed to create context: null reference from llama.cpp"));
  }
  if (auto activated = activate_adapters(context.get(), engine, adapters); !activated) {
    return std::unexpected(std::move(activated.error()));
  }
  const auto prompt_size = static_cast<std::uint32_t>(tokens->size());
  if (prompt_size > n_ctx) {
    return std::unexpected(LlamaCppError::inference(
        "failed to add token to batch: Insufficient Space of " + std::to_string(n_ctx)));
  }
  BatchOwner batch(static_cast<std::int32_t>(n_ctx));
  for (std::uint32_t i = 0; i < prompt_size; ++i) {
    batch.add((*tokens)[i], static_cast<llama_pos>(i), i + 1 == prompt_size);
  }
  if (const std::int32_t r = llama_decode(context.get(), batch.batch); r != 0) {
    return std::unexpected(
        LlamaCppError::inference("prompt decode failed: " + decode_error_text(r)));
  }
  llama_sampler_chain_params chain_params = llama_sampler_chain_default_params();
  chain_params.no_perf = false;
  std::unique_ptr<llama_sampler, SamplerDeleter> chain(llama_sampler_chain_init(chain_params));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(kTemperature));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(kTopP, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(kMinP, 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(kSeed));
  common::Utf8Decoder decoder;
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
  };

  LoopOutcome outcome{"length", prompt_size, 0, 0};
  std::uint32_t budget = prompt_size >= n_ctx ? 0 : n_ctx - prompt_size;
  if (limits.max_tokens) budget = std::min(budget, *limits.max_tokens);
  const llama_vocab* vocab = llama_model_get_vocab(engine.model());
  for (std::uint32_t i = 0; i < budget; ++i) {
    const llama_token token =
        llama_sampler_sample(chain.get(), context.get(), batch.batch.n_tokens - 1);
    llama_sampler_accept(chain.get(), token);
    if (llama_vocab_is_eog(vocab, token)) {
      outcome.finish_reason = "stop";
      outcome.completion_tokens = i;
      outcome.seconds = elapsed();
      return outcome;
    }
    if (auto text = token_text(vocab, token, decoder); text && !emit(std::move(*text))) {
      stopped = true;
      return outcome;
    }
    batch.batch.n_tokens = 0;
    batch.add(token, static_cast<llama_pos>(prompt_size + i), true);
    if (const std::int32_t r = llama_decode(context.get(), batch.batch); r != 0) {
      return std::unexpected(
          LlamaCppError::inference("decode failed during generation: " + decode_error_text(r)));
    }
  }
  outcome.completion_tokens = budget;
  outcome.seconds = elapsed();
  return outcome;
}

}  // namespace

const char* role_name(LlamaCppChatRole role) noexcept {
  switch (role) {
    case LlamaCppChatRole::System:
      return "system";
    case LlamaCppChatRole::User:
      return "user";
    case LlamaCppChatRole::Assistant:
      return "assistant";
    case LlamaCppChatRole::Tool:
      return "tool";
  }
  return "user";
}

std::expected<std::vector<std::int32_t>, LlamaCppError> prompt_tokens(
    const LlamaCppEngine& engine, const std::vector<LlamaCppChatMessage>& messages) {
  const llama_vocab* vocab = llama_model_get_vocab(engine.model());
  std::vector<llama_token> tokens;
  // The start and end tokens a whole-prompt tokenization adds, around all pieces.
  if (llama_vocab_get_add_bos(vocab)) tokens.push_back(llama_vocab_bos(vocab));
  for (const PromptPiece& piece : prompt_pieces(engine.model(), messages)) {
    if (auto added = tokenize_into(vocab, piece.text, piece.template_text, tokens); !added) {
      return std::unexpected(LlamaCppError::inference("tokenization failed: " + added.error()));
    }
  }
  if (llama_vocab_get_add_eos(vocab)) tokens.push_back(llama_vocab_eos(vocab));
  return tokens;
}

std::expected<LlamaCppInferenceResult, LlamaCppError> generate(
    const LlamaCppEngine& engine, const std::vector<LlamaCppAdapter>& adapters,
    const std::vector<LlamaCppChatMessage>& messages, GenerationLimits limits) {
  std::string output;
  bool stopped = false;
  auto outcome = run_generation(
      engine, adapters, messages, limits,
      [&](std::string text) {
        output += text;
        return true;
      },
      stopped);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  LlamaCppInferenceResult result;
  if (!output.empty()) result.content = std::move(output);
  result.finish_reason = outcome->finish_reason;
  result.model = engine.model_name();
  result.usage = {outcome->prompt_tokens, outcome->completion_tokens,
                  outcome->prompt_tokens + outcome->completion_tokens, outcome->seconds};
  return result;
}

void generate_streamed(const LlamaCppEngine& engine, const std::vector<LlamaCppAdapter>& adapters,
                       const std::vector<LlamaCppChatMessage>& messages, GenerationLimits limits,
                       const std::function<bool(LlamaCppStreamItem)>& send) {
  bool stopped = false;
  auto outcome = run_generation(
      engine, adapters, messages, limits,
      [&](std::string text) {
        return send(LlamaCppInferenceChunk{std::move(text), std::nullopt});
      },
      stopped);
  if (stopped) return;
  if (!outcome) {
    send(std::unexpected(std::move(outcome.error())));
    return;
  }
  send(LlamaCppInferenceChunk{std::nullopt, outcome->finish_reason});
}

}  // namespace vornek::llm::llamacpp
