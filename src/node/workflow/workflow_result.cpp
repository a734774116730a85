#include "node/workflow/workflow_result.hpp"

#include <nlohmann/json.hpp>

#include "core/workflow_handler.hpp"
#include "events/event.hpp"
#include "events/stop_event.hpp"
#include "napi/values/json.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/usage.hpp"
#include "node/workflow/event_json.hpp"

namespace vornek::node::workflow {

WorkflowRunResult workflow_run_result(core::WorkflowResult&& result) {
  WorkflowRunResult out;
  out.event = std::move(result.event);
  const events::Event& event = *out.event;
  if (event.as<events::StopEvent>() == nullptr) {
    nlohmann::json json = event.to_json();
    if (event.event_type() == events::StopEvent::type_name) {
      // Another kind of event under the StopEvent's name: its "result" member.
      auto member = json.is_object() ? json.find("result") : json.end();
      if (json.is_object() && member != json.end()) out.data = events::JsonValue(std::move(*member));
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

Result<napi_value> ToNapiValue<node::workflow::WorkflowRunResult>::to_napi_value(
    napi_env env, node::workflow::WorkflowRunResult result) {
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
