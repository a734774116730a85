/*
 * Resolves a provider's key from ordered sources and keeps the two process-wide states that
 * resolution reads: the resolver chain and the current place. Each state sits behind its own
 * shared mutex; registering a resolver or setting the place locks exclusively, while a resolution
 * takes shared locks just long enough to copy. It then asks the copied resolvers in turn and falls
 * back to the environment through the provider table. An empty key from any source counts as no
 * key, so the search moves on.
 */
#include "llm/api_keys.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/utf8.hpp"

namespace vornek::llm {

namespace {

constexpr std::array<ProviderEnvVar, 15> kProviderEnvVars = {{
    {"openai", "OPENAI_API_KEY"},
    {"anthropic", "ANTHROPIC_API_KEY"},
    {"gemini", "GEMINI_API_KEY"},
    {"azure", "AZURE_OPENAI_API_KEY"},
    {"fal", "FAL_KEY"},
    {"openrouter", "OPENROUTER_API_KEY"},
    {"groq", "GROQ_API_KEY"},
    {"together", "TOGETHER_API_KEY"},
    {"mistral", "MISTRAL_API_KEY"},
    {"deepseek", "DEEPSEEK_API_KEY"},
    {"fireworks", "FIREWORKS_API_KEY"},
    {"perplexity", "PERPLEXITY_API_KEY"},
    {"xai", "XAI_API_KEY"},
    {"cohere", "COHERE_API_KEY"},
    {"bedrock", "AWS_ACCESS_KEY_ID"},
}};

// The chain only grows; resolutions copy the handles out and call them unlocked.
struct KeyResolverChain {
  std::shared_mutex lock;
  std::vector<std::shared_ptr<KeyResolver>> resolvers;
};

// A function-local static is built on first use, thread-safely, so a registration made during
// static initialization in another source file still finds a constructed chain.
KeyResolverChain& key_resolver_chain() {
  static KeyResolverChain chain;
  return chain;
}

struct CurrentPlace {
  std::shared_mutex lock;
  std::optional<std::string> place;
};

CurrentPlace& current_place() {
  static CurrentPlace current;
  return current;
}

}  // namespace

std::span<const ProviderEnvVar> provider_env_vars() { return kProviderEnvVars; }

std::optional<std::string_view> env_var_for_provider(std::string_view provider) {
  for (const ProviderEnvVar& row : kProviderEnvVars) {
    if (row.provider == provider) return row.variable;
  }
  return std::nullopt;
}

std::expected<std::string, LlmError> resolve_api_key(std::string_view provider,
                                                     std::optional<std::string> explicit_key) {
  if (explicit_key && !explicit_key->empty()) return std::move(*explicit_key);

  // The place lock is released before the chain lock is taken, and neither is held while a
  // resolver runs.
  std::optional<std::string> place;
  {
    std::shared_lock guard(current_place().lock);
    place = current_place().place;
  }
  std::vector<std::shared_ptr<KeyResolver>> resolvers;
  {
    std::shared_lock guard(key_resolver_chain().lock);
    // Copying the shared pointers keeps each resolver alive for this resolution and lets one
    // register another meanwhile without invalidating the loop below or deadlocking on the chain's
    // lock.
    resolvers = key_resolver_chain().resolvers;
  }
  for (const auto& resolver : resolvers) {
    auto key = resolver->resolve(provider, place);
    if (key && !key->empty()) return std::move(*key);
  }

  const auto variable = env_var_for_provider(provider);
  if (!variable) {
    return std::unexpected(LlmError::auth("no API key for " + std::string(provider) +
                                          ": pass api_key in options (no known environment "
                                          "variable for this provider)"));
  }
  // The table's names are literals, so the view is NUL-terminated.
  if (const char* value = std::getenv(variable->data())) {
    std::string_view key(value);
    // A value that is empty or not valid UTF-8 falls through to the same error as an unset
    // variable.
    if (!key.empty() && common::utf8_valid(key)) return std::string(key);
  }
  return std::unexpected(LlmError::auth("no API key for " + std::string(provider) + ": set the " +
                                        std::string(*variable) +
                                        " environment variable or pass api_key in options"));
}

void register_key_resolver(std::shared_ptr<KeyResolver> resolver) {
  // A null handle is dropped here because resolve_api_key calls through each one unchecked.
  if (!resolver) return;
  std::unique_lock guard(key_resolver_chain().lock);
  key_resolver_chain().resolvers.push_back(std::move(resolver));
}

void set_current_place(std::optional<std::string> place) {
  std::unique_lock guard(current_place().lock);
  current_place().place = std::move(place);
}

}  // namespace vornek::llm
