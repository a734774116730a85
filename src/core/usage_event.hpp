#pragma once
// UsageEvent: the token counts and cost of some model work, published on a run's stream. The
// run counts every UsageEvent published through its Context into its totals (see
// run_totals.hpp); it is recognised by its concrete type, never by its type name.

#include <optional>
#include <string>
#include <string_view>

#include "events/event.hpp"
#include "llm/token_usage.hpp"

namespace vornek::core {

class UsageEvent final : public events::Event {
 public:
  static constexpr std::string_view type_name = "vornek::UsageEvent";

  explicit UsageEvent(llm::TokenUsage usage, std::optional<double> cost_usd = std::nullopt)
      : usage_(usage), cost_usd_(cost_usd) {}

  const llm::TokenUsage& usage() const noexcept { return usage_; }
  //! The cost in US dollars, when known.
  std::optional<double> cost_usd() const noexcept { return cost_usd_; }

  std::string fmt() const override;
  std::string_view event_type() const override { return type_name; }
  events::EventBox clone_boxed() const override;
  //! {"cost_usd": cost or null, "usage": {the seven counts by name}}; a cost that is not a
  //! finite number is written as null.
  events::JsonValue to_json() const override;

 private:
  llm::TokenUsage usage_;
  std::optional<double> cost_usd_;
};

}  // namespace vornek::core
