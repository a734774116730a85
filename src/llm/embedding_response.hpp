#pragma once
// EmbeddingResponse: what every embedding model answers: one vector per input text, in input
// order, with the model that made them and what it cost.

#include <optional>
#include <string>
#include <vector>

#include "events/owned_json.hpp"
#include "llm/request_timing.hpp"
#include "llm/token_usage.hpp"

namespace vornek::llm {

struct EmbeddingResponse {
  std::vector<std::vector<float>> embeddings;  //!< one per input, in input order
  std::string model;                           //!< the model that answered
  std::optional<TokenUsage> usage = {};
  std::optional<double> cost = {};  //!< US dollars
  std::optional<RequestTiming> timing = {};
  events::OwnedJson metadata;  //!< the provider's extras; null when there are none
  friend bool operator==(const EmbeddingResponse&, const EmbeddingResponse&) = default;
};

}  // namespace vornek::llm
