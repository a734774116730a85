#pragma once
// Which API key a cloud provider uses: the caller's explicit key, else the first key offered by
// the process-wide chain of key resolvers (a control-plane worker plugs its key client in
// there), else the provider's environment variable. Keys are returned to the caller only: no
// error text or log line ever holds one.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "llm/llm_error.hpp"

namespace vornek::llm {

//! A source of API keys. Called on the resolving caller's thread, with no lock of the chain
//! held: it may register resolvers or set the current place itself.
class KeyResolver {
 public:
  virtual ~KeyResolver() = default;
  //! The key for `provider` (an identifier such as "openai") where the process runs (`place`,
  //! as last set by set_current_place); nothing, or an empty text, when it knows none.
  virtual std::optional<std::string> resolve(std::string_view provider,
                                             const std::optional<std::string>& place) = 0;
};

//! The environment variable holding `provider`'s key ("openai" -> "OPENAI_API_KEY"); nothing
//! for other identifiers (matched exactly, case included).
std::optional<std::string_view> env_var_for_provider(std::string_view provider);

struct ProviderEnvVar {
  std::string_view provider;
  std::string_view variable;
};

//! Every provider that has a key variable, with it, in a fixed order.
std::span<const ProviderEnvVar> provider_env_vars();

//! The key `provider` uses: `explicit_key` unless absent or empty; else the first non-empty
//! answer of the registered resolvers, asked in registration order; else the provider's
//! environment variable when set, valid UTF-8 and not empty. Otherwise LlmError::Auth naming
//! the provider and what to set.
std::expected<std::string, LlmError> resolve_api_key(std::string_view provider,
                                                     std::optional<std::string> explicit_key);

//! Appends `resolver` to the chain (for the life of the process; there is no removal). A
//! resolution already under way does not ask it.
void register_key_resolver(std::shared_ptr<KeyResolver> resolver);

//! Replaces the place handed to every resolver from the next resolution on.
void set_current_place(std::optional<std::string> place);

}  // namespace vornek::llm
