/*
 * Moves usage events between native code and plain JavaScript objects and adds an event's counts
 * to a `TokenUsage`. `JsUsageEvent` is the record in the middle: `from_usage_event` fills it from
 * a native event, `read_usage_event` from a JavaScript object, and `usage_event_to_js` writes it
 * out. The two exported callbacks are built from these pieces, one making a new event from three
 * strings, the other reading an event and summing. Reads stop at the first key that fails.
 */
#include "node/types/usage_event.hpp"

#include "common/try.hpp"
#include "napi/callback.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/enums.hpp"
#include "node/types/usage.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

constexpr std::string_view kUsageEventName = "JsUsageEvent";

// The eight counts in declaration order, shared by the reader and the writer.
struct UsageCount {
  const char* key;
  std::uint32_t JsUsageEvent::*field;
};
// A new row reaches the reader and the writer through their loops, but `from_usage_event` and
// `add_usage_to_token_usage` name their fields one by one and need their own line.
constexpr UsageCount kUsageCounts[] = {
    {"promptTokens", &JsUsageEvent::prompt_tokens},
    {"completionTokens", &JsUsageEvent::completion_tokens},
    {"totalTokens", &JsUsageEvent::total_tokens},
    {"reasoningTokens", &JsUsageEvent::reasoning_tokens},
    {"cachedInputTokens", &JsUsageEvent::cached_input_tokens},
    {"audioInputTokens", &JsUsageEvent::audio_input_tokens},
    {"audioOutputTokens", &JsUsageEvent::audio_output_tokens},
    {"imageCount", &JsUsageEvent::image_count},
};

Result<napi_value> new_usage_event(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
  VORNEK_TRY_VALUE(provider, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(model, napi::from_napi<std::string>(env, call->args[1]));
  VORNEK_TRY_VALUE(run_id, napi::from_napi<std::string>(env, call->args[2]));
  // Just the three strings come from the caller; the other members keep the values a
  // `JsUsageEvent` starts with.
  JsUsageEvent event;
  event.provider = std::move(*provider);
  event.model = std::move(*model);
  event.run_id = std::move(*run_id);
  return usage_event_to_js(env, event);
}

Result<napi_value> add_usage_to_token_usage(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  // The first argument has to be a `TokenUsage` instance, because it is unwrapped. The second is
  // read as a plain object and must hold the required keys even when they play no part in the sum,
  // such as `runId`.
  VORNEK_TRY_VALUE(usage, napi::unwrap<JsTokenUsageClass>(env, call->args[0]));
  VORNEK_TRY_VALUE(event, read_usage_event(env, call->args[1]));
  // Seven of the eight counts carry over; the image count, seconds, cost and latency are not part
  // of the sum.
  const llm::TokenUsage from_event{
      .prompt_tokens = event->prompt_tokens,
      .completion_tokens = event->completion_tokens,
      .total_tokens = event->total_tokens,
      .reasoning_tokens = event->reasoning_tokens,
      .cached_input_tokens = event->cached_input_tokens,
      .audio_input_tokens = event->audio_input_tokens,
      .audio_output_tokens = event->audio_output_tokens,
  };
  // The sum goes into a new instance and is not written back to the first argument.
  return token_usage_instance(env, (*usage)->usage + from_event);
}

}  // namespace

// Latency is cast to double, the type of a JavaScript number, and the run id is turned into text.
JsUsageEvent JsUsageEvent::from_usage_event(const llm::UsageEvent& event) {
  return JsUsageEvent{
      .provider = event.provider,
      .model = event.model,
      .modality = event.modality,
      .modality_custom = event.modality_custom,
      .prompt_tokens = event.prompt_tokens,
      .completion_tokens = event.completion_tokens,
      .total_tokens = event.total_tokens,
      .reasoning_tokens = event.reasoning_tokens,
      .cached_input_tokens = event.cached_input_tokens,
      .audio_input_tokens = event.audio_input_tokens,
      .audio_output_tokens = event.audio_output_tokens,
      .image_count = event.image_count,
      .audio_seconds = event.audio_seconds,
      .video_seconds = event.video_seconds,
      .cost_usd = event.cost_usd,
      .latency_ms = static_cast<double>(event.latency_ms),
      .run_id = event.run_id.to_string(),
  };
}

Result<std::optional<llm::Modality>> read_modality_field(napi_env env, napi_value object) {
  VORNEK_TRY_VALUE(field, napi::Object(env, object).get_field("modality"));
  // Absence is no error at this level: it gives an empty optional, and the caller decides what
  // that means. `read_usage_event` makes it a failure.
  if (!field->first) return std::optional<llm::Modality>();
  VORNEK_TRY_VALUE(modality, napi::from_napi<llm::Modality>(env, field->second));
  return std::optional<llm::Modality>(*modality);
}

Result<JsUsageEvent> read_usage_event(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, kUsageEventName);
  JsUsageEvent event;
  VORNEK_TRY_ASSIGN(event.provider, read.required<std::string>("provider"));
  VORNEK_TRY_ASSIGN(event.model, read.required<std::string>("model"));
  // The modality's own reader looks the key up; a failed lookup or conversion gets the same
  // field context as every other key, a missing modality the plain missing-field error.
  auto modality = read_modality_field(env, value);
  if (!modality)
    return std::unexpected(
        napi::object_field_error(std::move(modality.error()), kUsageEventName, "modality"));
  // `modality` is a result holding an optional, so one star tests for presence and two reach the
  // value.
  if (!*modality) return std::unexpected(napi::missing_field_error("modality"));
  event.modality = **modality;
  VORNEK_TRY_ASSIGN(event.modality_custom, read.optional<std::string>("modalityCustom"));
  // All eight counts are required, so an event without `imageCount` fails. The `TokenUsage`
  // options differ: there the counts after the first three may be left out.
  for (const UsageCount& count : kUsageCounts)
    VORNEK_TRY_ASSIGN(event.*count.field, read.required<std::uint32_t>(count.key));
  VORNEK_TRY_ASSIGN(event.audio_seconds, read.required<double>("audioSeconds"));
  VORNEK_TRY_ASSIGN(event.video_seconds, read.required<double>("videoSeconds"));
  VORNEK_TRY_ASSIGN(event.cost_usd, read.optional<double>("costUsd"));
  VORNEK_TRY_ASSIGN(event.latency_ms, read.required<double>("latencyMs"));
  VORNEK_TRY_ASSIGN(event.run_id, read.required<std::string>("runId"));
  return event;
}

Result<napi_value> usage_event_to_js(napi_env env, const JsUsageEvent& event) {
  napi::ResultObject out(env);
  out.required("provider", event.provider)
      .required("model", event.model)
      .required("modality", event.modality);
  for (const UsageCount& count : kUsageCounts) out.required(count.key, event.*count.field);
  out.required("audioSeconds", event.audio_seconds)
      .required("videoSeconds", event.video_seconds)
      .required("latencyMs", event.latency_ms)
      .required("runId", event.run_id);
  // The optional keys come after the required ones, so their place in the object differs from the
  // order in which the reader takes them.
  out.optional("modalityCustom", event.modality_custom).optional("costUsd", event.cost_usd);
  return out.finish();
}

// Node-API expects a plain callback that returns `napi_value`; `js_callback` adapts the
// `Result`-returning function to that signature.
napi_value js_new_usage_event(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<new_usage_event>(env, info);
}

napi_value js_add_usage_to_token_usage(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<add_usage_to_token_usage>(env, info);
}

}  // namespace vornek::node::types
