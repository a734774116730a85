#pragma once
// The price list of models: a map from a normalised model identifier to its prices, seeded with
// built-in prices and extended at run time (a fetched price document, JavaScript). Providers
// look up the model of each response and compute its cost from the token counts.
//
// One process-wide registry serves the system (pricing_registry()); a PricingRegistry of one's
// own holds the same built-ins and lets a caller (a test) change prices without touching it.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/shared_mutex.hpp"
#include "llm/pricing_entry.hpp"
#include "llm/token_usage.hpp"

namespace vornek::llm {

//! A model's prices in US dollars. The pricing document's entry carries the same four values
//! and is registered as it stands.
using ModelPricing = PricingEntry;

//! The registry key of a model identifier: lower-cased (full Unicode), the text after the last
//! "/", without a trailing "-" and eight or more digits (a date) or else without a trailing
//! "-DDDD-DD-DD", and then without a trailing "-v" followed by digits, "." and ":" (a version).
//! May be empty.
std::string normalize_model_id(std::string_view model_id);

struct BuiltinPrice {
  std::string_view key;  //!< already normalised
  ModelPricing pricing;
};

//! The built-in prices, sorted by key; none has a per-image or per-second price.
std::span<const BuiltinPrice> builtin_prices();

//! (prompt tokens × input price + completion tokens × output price) / 1,000,000, in US dollars.
//! The per-image and per-second prices take no part.
double completion_cost(const ModelPricing& pricing, const TokenUsage& usage);

//! Thread-safe: lookups share a read lock, registrations take the write lock for the insertion
//! only (the key is normalised before). A waiting registration goes before later lookups, so a
//! busy stream of lookups cannot hold a price refresh off.
class PricingRegistry {
 public:
  //! Holds the built-in prices.
  PricingRegistry();

  //! A copy of the prices registered under the identifier's key, or none.
  std::optional<ModelPricing> lookup(std::string_view model_id) const;
  //! Stores `pricing` under the identifier's key, replacing what was there.
  void register_pricing(std::string_view model_id, const ModelPricing& pricing);
  //! The cost of a completion by `model` with `usage`: none without usage or without a price.
  std::optional<double> completion_cost_of(std::string_view model,
                                           const std::optional<TokenUsage>& usage) const;

 private:
  mutable common::WriterFirstSharedMutex mutex_;
  std::unordered_map<std::string, ModelPricing> prices_;
};

//! The process-wide registry, made with the built-ins on first use (once, also when several
//! threads get there first together). It lives until the process ends.
PricingRegistry& pricing_registry();

//! pricing_registry().lookup(model_id)
std::optional<ModelPricing> lookup_pricing(std::string_view model_id);
//! pricing_registry().register_pricing(model_id, pricing)
void register_pricing(std::string_view model_id, const ModelPricing& pricing);

}  // namespace vornek::llm
