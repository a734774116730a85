#pragma once
// Usage events in JavaScript: the plain object of one billable model call (`JsUsageEvent`), its
// reader and writer, and the exported functions `newUsageEvent` and `addUsageToTokenUsage`.

#include <cstdint>
#include <optional>
#include <string>

#include "llm/modality.hpp"
#include "llm/usage_event.hpp"
#include "napi/error.hpp"

namespace vornek::node::types {

//! One usage event as JavaScript holds it; every field but `modality_custom` and `cost_usd` is
//! required when read.
struct JsUsageEvent {
  std::string provider;
  std::string model;
  llm::Modality modality = llm::Modality::Llm;
  std::optional<std::string> modality_custom = {};
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::uint32_t reasoning_tokens = 0;
  std::uint32_t cached_input_tokens = 0;
  std::uint32_t audio_input_tokens = 0;
  std::uint32_t audio_output_tokens = 0;
  std::uint32_t image_count = 0;
  double audio_seconds = 0;
  double video_seconds = 0;
  std::optional<double> cost_usd = {};
  double latency_ms = 0;
  std::string run_id;

  //! The JavaScript form of an emitted event: the run id in hyphenated text, the latency as a
  //! number of milliseconds.
  static JsUsageEvent from_usage_event(const llm::UsageEvent& event);
};

//! The `modality` key of a usage-event object: none when undefined; a value that is not one of
//! the nine names fails with the string enumeration's error (no field context: the event
//! reader adds it).
napi::Result<std::optional<llm::Modality>> read_modality_field(napi_env env, napi_value object);

//! Reads a usage-event object key by key in declaration order (provider, model, modality,
//! modalityCustom, the eight counts, audioSeconds, videoSeconds, costUsd, latencyMs, runId). An
//! absent required key fails with "Missing field `key`", a bad value with its conversion error
//! followed by " on JsUsageEvent.key"; extra keys are never read.
napi::Result<JsUsageEvent> read_usage_event(napi_env env, napi_value value);

//! A new plain object: the fifteen required keys defined together (provider, model, modality,
//! the eight counts, audioSeconds, videoSeconds, latencyMs, runId), then modalityCustom and
//! costUsd when set.
napi::Result<napi_value> usage_event_to_js(napi_env env, const JsUsageEvent& event);

//! `newUsageEvent(provider, model, runId)`: an Llm event with every count zero.
napi_value js_new_usage_event(napi_env env, napi_callback_info info) noexcept;
//! `addUsageToTokenUsage(usage, event)`: a new `TokenUsage` holding the saturating sums of the
//! seven token counts; the given instance is not changed.
napi_value js_add_usage_to_token_usage(napi_env env, napi_callback_info info) noexcept;

}  // namespace vornek::node::types
