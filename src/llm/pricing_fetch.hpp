#pragma once
// Refreshing the price registry from a remote JSON service: a whole price list
// (fetch_pricing_file) or the price of one model (fetch_model_pricing).
//
// Each call sends one GET through a DefaultHttpClient of its own (60 s per request, 10 s to
// connect, no user agent), dropped when the call ends. A transport failure is returned as the
// client reported it; a status outside 200..299 is LlmError::Completion(InvalidResponse) with
// "pricing fetch from {url} returned HTTP {status}"; a body that does not parse is
// LlmError::Serialization with the reader's message (ending in its line and column), and then
// nothing is registered.
//
// The price list is the object {"models": {id: entry, ...}} (other keys ignored; "models" exactly
// once; a repeated id keeps its later entry) or an array holding that models object as its one
// element. An entry has "input_per_million" and "output_per_million", and optionally
// "per_image" and "per_second". Only white space may surround the value.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "llm/llm_error.hpp"
#include "llm/pricing_entry.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class PricingRegistry;

//! The price document of all models on the system's pricing service. The host is a reserved
//! name that never resolves: no request reaches a stranger's host until a service exists.
inline constexpr std::string_view kDefaultPricingUrl =
    "https://pricing.vornek.invalid/api/pricing.json";
//! The base of one model's price entry on the same service: the model identifier follows it.
inline constexpr std::string_view kDefaultModelPricingUrlBase =
    "https://pricing.vornek.invalid/api/pricing/model/";

//! Downloads the price list at `url` and registers every entry in `registry`; answers the
//! number of entries in the list's models object. `registry` must outlive the call; by default
//! the process-wide one.
runtime::Awaitable<std::expected<std::size_t, LlmError>> fetch_pricing_file(std::string url);
runtime::Awaitable<std::expected<std::size_t, LlmError>> fetch_pricing_file(
    std::string url, PricingRegistry& registry);

//! Downloads the price of `model_id` from `base_url` followed by the id (verbatim: nothing in
//! between, no escaping), registers it under the id as given and answers it; none, with nothing
//! registered, when the service answers 404.
runtime::Awaitable<std::expected<std::optional<PricingEntry>, LlmError>> fetch_model_pricing(
    std::string base_url, std::string model_id);
runtime::Awaitable<std::expected<std::optional<PricingEntry>, LlmError>> fetch_model_pricing(
    std::string base_url, std::string model_id, PricingRegistry& registry);

}  // namespace vornek::llm
