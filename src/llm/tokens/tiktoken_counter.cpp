/*
 * Prices text and whole conversations in tokens for a named model. Two constant tables resolve the
 * name to an encoding; for_model then binds that encoding's shared tables, the model's context
 * window and its overhead figures into one counter. Counting a conversation runs the pieces of its
 * messages through that encoding and adds fixed overheads. A name that neither table resolves
 * gives an error, so for_model builds no counter without an encoding.
 */
#include "llm/tokens/tiktoken_counter.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "codec/json_text.hpp"
#include "events/owned_json.hpp"
#include "llm/tokens/context_window.hpp"

namespace vornek::llm::tokens {

namespace {

using E = EncodingName;

// The published model-to-encoding map: exact names first, then prefixes of versioned names.
constexpr std::array<std::pair<std::string_view, EncodingName>, 45> k_model_encodings{{
    {"o1", E::O200kBase},
    {"o3", E::O200kBase},
    {"o4-mini", E::O200kBase},
    {"gpt-5", E::O200kBase},
    {"gpt-4.1", E::O200kBase},
    {"gpt-4o", E::O200kBase},
    {"gpt-4", E::Cl100kBase},
    {"gpt-3.5-turbo", E::Cl100kBase},
    {"gpt-3.5", E::Cl100kBase},
    {"gpt-35-turbo", E::Cl100kBase},
    {"davinci-002", E::Cl100kBase},
    {"babbage-002", E::Cl100kBase},
    {"text-embedding-ada-002", E::Cl100kBase},
    {"text-embedding-3-small", E::Cl100kBase},
    {"text-embedding-3-large", E::Cl100kBase},
    {"text-davinci-003", E::P50kBase},
    {"text-davinci-002", E::P50kBase},
    {"text-davinci-001", E::R50kBase},
    {"text-curie-001", E::R50kBase},
    {"text-babbage-001", E::R50kBase},
    {"text-ada-001", E::R50kBase},
    {"davinci", E::R50kBase},
    {"curie", E::R50kBase},
    {"babbage", E::R50kBase},
    {"ada", E::R50kBase},
    {"code-davinci-002", E::P50kBase},
    {"code-davinci-001", E::P50kBase},
    {"code-cushman-002", E::P50kBase},
    {"code-cushman-001", E::P50kBase},
    {"davinci-codex", E::P50kBase},
    {"cushman-codex", E::P50kBase},
    {"text-davinci-edit-001", E::P50kEdit},
    {"code-davinci-edit-001", E::P50kEdit},
    {"text-similarity-davinci-001", E::R50kBase},
    {"text-similarity-curie-001", E::R50kBase},
    {"text-similarity-babbage-001", E::R50kBase},
    {"text-similarity-ada-001", E::R50kBase},
    {"text-search-davinci-doc-001", E::R50kBase},
    {"text-search-curie-doc-001", E::R50kBase},
    {"text-search-babbage-doc-001", E::R50kBase},
    {"text-search-ada-doc-001", E::R50kBase},
    {"code-search-babbage-code-001", E::R50kBase},
    {"code-search-ada-code-001", E::R50kBase},
    // The gpt2 encoding has r50k_base's ranks, pattern and special token.
    {"gpt2", E::R50kBase},
    {"gpt-2", E::R50kBase},
}};

// Order matters, as the first matching row wins: "ft:gpt-4o" must stand before "ft:gpt-4", which
// is a prefix of it and names another encoding. The array size must equal the number of rows,
// since a spare row would hold an empty prefix, which every model name starts with.
constexpr std::array<std::pair<std::string_view, EncodingName>, 15> k_model_prefix_encodings{{
    {"o1-", E::O200kBase},
    {"o3-", E::O200kBase},
    {"o4-mini-", E::O200kBase},
    {"gpt-5-", E::O200kBase},
    {"gpt-4.1-", E::O200kBase},
    {"chatgpt-4o-", E::O200kBase},
    {"gpt-4o-", E::O200kBase},
    {"gpt-4-", E::Cl100kBase},
    {"gpt-3.5-turbo-", E::Cl100kBase},
    {"gpt-35-turbo-", E::Cl100kBase},
    {"ft:gpt-4o", E::O200kBase},
    {"ft:gpt-4", E::Cl100kBase},
    {"ft:gpt-3.5-turbo", E::Cl100kBase},
    {"ft:davinci-002", E::Cl100kBase},
    {"ft:babbage-002", E::Cl100kBase},
}};

}  // namespace

std::optional<EncodingName> encoding_for_model(std::string_view model) {
  for (const auto& [name, encoding] : k_model_encodings) {
    if (name == model) return encoding;
  }
  // Reached only when no exact name matched: "gpt-4o" is settled above, while "gpt-4o-mini"
  // matches here through "gpt-4o-".
  for (const auto& [prefix, encoding] : k_model_prefix_encodings) {
    if (model.starts_with(prefix)) return encoding;
  }
  return std::nullopt;
}

std::expected<TiktokenCounter, LlmError> TiktokenCounter::for_model(std::string_view model) {
  const auto encoding = encoding_for_model(model);
  if (!encoding) {
    return std::unexpected(LlmError::unsupported(fmt::format(
        "Unknown model for token counting: {}: No tokenizer found for model {}", model, model)));
  }
  // Names beginning with "gpt-3.5" get 4 tokens per message and -1 per name; the others get 3 and
  // 1.
  const bool gpt35 = model.starts_with("gpt-3.5");
  return TiktokenCounter(BpeEncoding::get(*encoding), context_window_for_model(model),
                         gpt35 ? 4 : 3, gpt35 ? -1 : 1);
}

std::int32_t TiktokenCounter::count_message_tokens(std::span<const ChatMessage> messages) const {
  static constexpr std::array<std::string_view, 4> k_roles{"system", "user", "assistant", "tool"};
  // The sum is a signed 32-bit number that wraps; unsigned arithmetic wraps without undefined
  // behaviour and gives the same bits.
  std::uint32_t total = 0;
  const auto add = [&](std::string_view text) {
    total += static_cast<std::uint32_t>(encoding_->count(text));
  };
  for (const auto& message : messages) {
    // The role value indexes k_roles, so the order of the names there must follow the numbering of
    // the role enumeration.
    add(k_roles[static_cast<std::size_t>(message.role)]);
    total += static_cast<std::uint32_t>(tokens_per_message_);
    // A message without text still costs its role and the per-message overhead.
    if (const auto text = message.content.as_text()) add(*text);
    if (message.name) add(*message.name);
    for (const auto& call : message.tool_calls) {
      add(call.name);
      std::string arguments;
      // The arguments are counted as serialised JSON text, so the way the codec writes them
      // affects the total.
      codec::JsonText(arguments, false).json(call.arguments.get());
      add(arguments);
    }
  }
  // With 3 tokens per message, one message whose role counts 1 and whose text counts 5 gives 1 + 3
  // + 5 + 3 = 12.
  total += 3;
  // A sum from 2^31 up to 2^32 - 1 turns negative in this conversion and is reported as 0.
  const auto result = static_cast<std::int32_t>(total);
  return result > 0 ? result : 0;
}

}  // namespace vornek::llm::tokens
