/*
 * Turns the outcome of a finished run into the JavaScript object its promise resolves with, in two
 * stages. The first works on native data alone: it takes over the ending event and prepares a
 * payload unless that event is a real StopEvent. The second needs the environment: it passes the
 * values by position to a cached JavaScript function, or sets the keys one by one when that
 * function cannot be had. Both routes must yield the same keys in the same order, so a change to
 * one belongs in the other.
 */
#include "node/workflow/workflow_result.hpp"

#include <nlohmann/json.hpp>

#include "core/workflow_handler.hpp"
#include "events/event.hpp"
#include "events/stop_event.hpp"
#include "napi/env_state.hpp"
#include "napi/guarded_call.hpp"
#include "napi/values/function.hpp"
#include "napi/values/json.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/usage.hpp"
#include "node/workflow/event_json.hpp"

namespace vornek::node::workflow {

// The typed cast decides first, the type name second. A real StopEvent leaves `data` at its
// default, because the conversion reads the result from the event itself.
WorkflowRunResult workflow_run_result(core::WorkflowResult&& result) {
  WorkflowRunResult out;
  out.event = std::move(result.event);
  const events::Event& event = *out.event;
  if (event.as<events::StopEvent>() == nullptr) {
    nlohmann::json json = event.to_json();
    if (event.event_type() == events::StopEvent::type_name) {
      // Another kind of event under the StopEvent's name: its "result" member.
      auto member = json.is_object() ? json.find("result") : json.end();
      // With {"result": 7} the payload is 7; with {"x": 1}, or JSON that is not an object, `data`
      // keeps its default.
      if (json.is_object() && member != json.end())
        out.data = events::JsonValue(std::move(*member));
    } else {
      strip_native_ref(json);
      out.data = events::JsonValue(std::move(json));
    }
  }
  out.usage_total = result.usage_total;
  out.cost_total_usd = result.cost_total_usd;
  return out;
}

}  // namespace vornek::node::workflow

namespace vornek::napi {
namespace {

// The whole object in one call into JavaScript: every run's result has these keys, and making
// it and its usage totals by their key lists' factories cost a look-up and a call each. The
// same objects as those factories make: the keys in the same order, as data properties.
constexpr std::string_view kRunResultSource = R"((function (type, data, prompt, completion, total,
    reasoning, cachedInput, audioInput, audioOutput, cost) {
  return { "type": type, "data": data,
    "usageTotal": { "promptTokens": prompt, "completionTokens": completion, "totalTokens": total,
      "reasoningTokens": reasoning, "cachedInputTokens": cachedInput,
      "audioInputTokens": audioInput, "audioOutputTokens": audioOutput },
    "costTotalUsd": cost };
}))";

// The environment's maker of result objects, made on first use; null when it cannot be made.
napi_value run_result_maker(napi_env env) {
  std::shared_ptr<EnvState> state = env_state(env);
  auto [slot, made] = state->js_converters.try_emplace(kRunResultSource.data(), nullptr);
  napi_value maker = nullptr;
  if (!made) {
    // A null slot records an earlier failure, so the source is not run again in this environment.
    if (slot->second == nullptr ||
        sys::napi_get_reference_value(env, slot->second, &maker) != napi_ok)
      return nullptr;
    return maker;
  }
  // The slot already holds null here, and it stays null if either call below fails.
  napi_ref ref = nullptr;
  if (run_source(env, kRunResultSource, &maker) != napi_ok ||
      sys::napi_create_reference(env, maker, 1, &ref) != napi_ok) {
    // The caller goes on to build the object another way, and a pending exception would make those
    // calls fail.
    clear_pending_exception(env);
    return nullptr;
  }
  slot->second = ref;
  return maker;
}

// `args` follows the parameter order of the maker's source; a swapped pair would mislabel values
// without an error.
Result<napi_value> made_by(napi_env env, napi_value maker,
                           const node::workflow::WorkflowRunResult& result) {
  const auto* stop = result.event->as<events::StopEvent>();
  const llm::TokenUsage& usage = result.usage_total;
  napi_value args[10] = {};
  auto type = to_napi(env, result.event->event_type());
  if (!type) return type;
  args[0] = *type;
  auto data = to_napi(env, stop != nullptr ? stop->result() : result.data.get());
  if (!data) return data;
  args[1] = *data;
  const std::uint32_t counts[7] = {usage.prompt_tokens,       usage.completion_tokens,
                                   usage.total_tokens,        usage.reasoning_tokens,
                                   usage.cached_input_tokens, usage.audio_input_tokens,
                                   usage.audio_output_tokens};
  // The counts fill args[2] (prompt) to args[8] (audio output), which leaves args[9] for the cost.
  for (std::size_t i = 0; i < 7; ++i) {
    auto count = to_napi(env, counts[i]);
    if (!count) return count;
    args[2 + i] = *count;
  }
  auto cost = to_napi(env, result.cost_total_usd);
  if (!cost) return cost;
  args[9] = *cost;
  napi_value undefined = nullptr, made = nullptr;
  napi_status status = sys::napi_get_undefined(env, &undefined);
  if (status == napi_ok) status = sys::napi_call_function(env, undefined, maker, 10, args, &made);
  if (status != napi_ok)
    return std::unexpected(napi_failure(status, "Failed to define properties"));
  return made;
}

}  // namespace

Result<napi_value> ToNapiValue<node::workflow::WorkflowRunResult>::to_napi_value(
    napi_env env, node::workflow::WorkflowRunResult result) {
  // Only a missing maker leads to the slower route below; an error from `made_by` is returned as
  // it is.
  if (napi_value maker = run_result_maker(env)) return made_by(env, maker, result);
  auto usage = node::types::token_usage_to_js_object(env, result.usage_total);
  if (!usage) return std::unexpected(std::move(usage.error()));
  const auto* stop = result.event->as<events::StopEvent>();
  ResultObject out(env);
  out.required("type", result.event->event_type())
      .required("data", stop != nullptr ? stop->result() : result.data.get())
      .required("usageTotal", RawValue{*usage})
      .required("costTotalUsd", result.cost_total_usd);
  return out.finish();
}

}  // namespace vornek::napi
