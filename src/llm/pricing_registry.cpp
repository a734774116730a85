/*
 * Keeps prices by model and works out what a completion cost. Lookups and registrations both pass
 * the id through normalize_model_id, so the spellings it folds together share one entry. The map
 * starts from the builtin table, and later registrations add to it or replace its rows. Readers
 * share mutex_, a writer holds it alone, and lookup returns a copy, so no caller keeps a reference
 * into the map.
 */
#include "llm/pricing_registry.hpp"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "common/unicode_case.hpp"

namespace vornek::llm {

namespace {

// Each pair is the input price, then the output price. Keys must already be in the form
// normalize_model_id produces, because the constructor inserts them unchanged and a lookup could
// not find any other form. They must also be unique, since emplace keeps the first of two equal
// keys.
constexpr std::array<BuiltinPrice, 19> kBuiltinPrices{{
    {"claude-haiku-4", {0.8, 4.0}},
    {"claude-opus-4", {15.0, 75.0}},
    {"claude-sonnet-4", {3.0, 15.0}},
    {"command-a", {2.5, 10.0}},
    {"deepseek-chat", {0.27, 1.1}},
    {"gemini-2.5-flash", {0.15, 0.6}},
    {"gemini-2.5-pro", {1.25, 10.0}},
    {"gpt-4.1", {2.0, 8.0}},
    {"gpt-4.1-mini", {0.4, 1.6}},
    {"gpt-4.1-nano", {0.1, 0.4}},
    {"gpt-4o", {2.5, 10.0}},
    {"gpt-4o-mini", {0.15, 0.6}},
    {"grok-3", {3.0, 15.0}},
    {"llama-3.3-70b-instruct-turbo", {0.88, 0.88}},
    {"llama-3.3-70b-versatile", {0.59, 0.79}},
    {"mistral-large-latest", {2.0, 6.0}},
    {"o3", {10.0, 40.0}},
    {"o4-mini", {1.1, 4.4}},
    {"sonar-pro", {3.0, 15.0}},
}};

// True for an empty text as well, so callers check the length themselves.
bool all_of_chars(std::string_view text, std::string_view allowed_extra) {
  for (const char c : text) {
    if (c >= '0' && c <= '9') continue;
    if (allowed_extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "-DDDD-DD-DD" at the end: dashes and digits in place; the values are not checked as a date.
bool ends_with_dashed_date(std::string_view text) {
  if (text.size() < 11) return false;
  const std::string_view tail = text.substr(text.size() - 11);
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const bool dash = i == 0 || i == 5 || i == 8;
    const char c = tail[i];
    if (dash ? c != '-' : !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

std::string normalize_model_id(std::string_view model_id) {
  std::string id = common::to_lower_unicode(model_id);
  // Cuts through the last slash, so "a/b/gpt-4o" becomes "gpt-4o".
  if (const auto slash = id.rfind('/'); slash != std::string::npos) id.erase(0, slash + 1);

  const auto dash = id.rfind('-');
  const std::string_view after_dash =
      dash == std::string::npos ? std::string_view{} : std::string_view(id).substr(dash + 1);
  // A last part of eight or more digits counts as a date: "claude-sonnet-4-20250514" loses it,
  // while the "4" of "claude-sonnet-4" is too short and stays. In "gpt-4o-2024-08-06" the last
  // part is only "06", so the dashed form is left to the next branch.
  if (dash != std::string::npos && after_dash.size() >= 8 && all_of_chars(after_dash, "")) {
    id.erase(dash);
  } else if (ends_with_dashed_date(id)) {
    id.erase(id.size() - 11);
  }

  // Runs after the date is gone, so that "x-v2-20240101" first becomes "x-v2" and then "x". Only
  // digits, dots and colons may follow the "-v": "-v1:0" is dropped, but the "-versatile" of a
  // builtin key stays.
  if (const auto version = id.rfind("-v"); version != std::string::npos) {
    const std::string_view after = std::string_view(id).substr(version + 2);
    if (!after.empty() && all_of_chars(after, ".:")) id.erase(version);
  }
  return id;
}

std::span<const BuiltinPrice> builtin_prices() {
  return kBuiltinPrices;
}

// 1000 prompt and 500 completion tokens at 2.5 and 10 per million cost (2500 + 5000) / 1000000 =
// 0.0075 dollars. Image and per-second prices play no part.
double completion_cost(const ModelPricing& pricing, const TokenUsage& usage) {
  return (static_cast<double>(usage.prompt_tokens) * pricing.input_per_million +
          static_cast<double>(usage.completion_tokens) * pricing.output_per_million) /
         1'000'000.0;
}

PricingRegistry::PricingRegistry() {
  prices_.reserve(kBuiltinPrices.size());
  for (const auto& builtin : kBuiltinPrices) prices_.emplace(builtin.key, builtin.pricing);
}

std::optional<ModelPricing> PricingRegistry::lookup(std::string_view model_id) const {
  // Normalised before the lock is taken, which keeps the string work outside it.
  const std::string key = normalize_model_id(model_id);
  std::shared_lock lock(mutex_);
  const auto found = prices_.find(key);
  if (found == prices_.end()) return std::nullopt;
  return found->second;
}

void PricingRegistry::register_pricing(std::string_view model_id, const ModelPricing& pricing) {
  std::string key = normalize_model_id(model_id);
  std::unique_lock lock(mutex_);
  // Replaces the whole entry: an optional price missing from the new one is not carried over from
  // the old.
  prices_.insert_or_assign(std::move(key), pricing);
}

// An empty result means the cost is unknown, through missing usage or an unpriced model; it is
// distinct from a cost of 0.
std::optional<double> PricingRegistry::completion_cost_of(
    std::string_view model, const std::optional<TokenUsage>& usage) const {
  if (!usage) return std::nullopt;
  const std::optional<ModelPricing> pricing = lookup(model);
  if (!pricing) return std::nullopt;
  return completion_cost(*pricing, *usage);
}

PricingRegistry& pricing_registry() {
  // Never destroyed: a provider finishing on a worker thread during exit may still look a price
  // up after static destructors have run.
  static PricingRegistry* const registry = new PricingRegistry();
  return *registry;
}

std::optional<ModelPricing> lookup_pricing(std::string_view model_id) {
  return pricing_registry().lookup(model_id);
}

void register_pricing(std::string_view model_id, const ModelPricing& pricing) {
  pricing_registry().register_pricing(model_id, pricing);
}

}  // namespace vornek::llm
