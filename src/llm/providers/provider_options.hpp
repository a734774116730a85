#pragma once
// ProviderOptions: the settings every cloud provider's constructor shares.

#include <optional>
#include <string>

namespace vornek::llm {

//! The options every cloud provider's constructor shares; an absent one takes the provider's
//! default (the key: resolve_api_key's chain).
struct ProviderOptions {
  std::optional<std::string> api_key = {};
  std::optional<std::string> model = {};
  std::optional<std::string> base_url = {};
};

}  // namespace vornek::llm
