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

WorkflowRunResult workflow_run_result(const core::WorkflowResult& result) {
  const events::Event& event = *result.event;
  WorkflowRunResult out;
  out.type = std::string(event.event_type());
  nlohmann::json json = event.to_json();
  if (out.type == events::StopEvent::type_name) {
    if (json.is_object()) {
      auto member = json.find("result");
      if (member != json.end()) out.data = events::JsonValue(std::move(*member));
    }
  } else {
    strip_native_ref(json);
    out.data = events::JsonValue(std::move(json));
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
  ResultObject out(env);
  out.required("type", std::move(result.type))
      .required("data", result.data.get())
      .required("usageTotal", RawValue{*usage})
      .required("costTotalUsd", result.cost_total_usd);
  return out.finish();
}

}  // namespace vornek::napi
