/*
 * Renders a usage event's seven token counts and optional cost as debug text or JSON, and copies
 * the event to the heap behind the base event type; the methods only read the two stored fields,
 * so they can be called in any order.
 */
#include "core/usage_event.hpp"

#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fatal.hpp"

namespace vornek::core {

// Doubled braces in the pattern print as single ones, and the cost reads `Some(0.25)` or `None`.
std::string UsageEvent::fmt() const {
  return fmt::format(
      "UsageEvent {{ usage: TokenUsage {{ prompt_tokens: {}, completion_tokens: {}, "
      "total_tokens: {}, reasoning_tokens: {}, cached_input_tokens: {}, audio_input_tokens: {}, "
      "audio_output_tokens: {} }}, cost_usd: {} }}",
      usage_.prompt_tokens, usage_.completion_tokens, usage_.total_tokens, usage_.reasoning_tokens,
      usage_.cached_input_tokens, usage_.audio_input_tokens, usage_.audio_output_tokens,
      cost_usd_ ? fmt::format("Some({})", *cost_usd_) : "None");
}

events::EventBox UsageEvent::clone_boxed() const {
  return std::make_unique<UsageEvent>(*this);
}

events::JsonValue UsageEvent::to_json() const {
  try {
    events::JsonValue usage = events::JsonValue::object();
    usage["prompt_tokens"] = usage_.prompt_tokens;
    usage["completion_tokens"] = usage_.completion_tokens;
    usage["total_tokens"] = usage_.total_tokens;
    usage["reasoning_tokens"] = usage_.reasoning_tokens;
    usage["cached_input_tokens"] = usage_.cached_input_tokens;
    usage["audio_input_tokens"] = usage_.audio_input_tokens;
    usage["audio_output_tokens"] = usage_.audio_output_tokens;
    events::JsonValue out = events::JsonValue::object();
    out["usage"] = std::move(usage);
    // JSON has no NaN or infinity, so such a cost becomes null just like a missing one. The
    // optional is tested first because an empty one must not be dereferenced.
    out["cost_usd"] = cost_usd_ && std::isfinite(*cost_usd_) ? events::JsonValue(*cost_usd_)
                                                             : events::JsonValue(nullptr);
    return out;
  } catch (...) {
    fatal("UsageEvent serialization should never fail");
  }
}

}  // namespace vornek::core
