#pragma once
// The object a finished run resolves with: {type, data, usageTotal, costTotalUsd}.

#include <string>

#include "events/owned_json.hpp"
#include "llm/token_usage.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::core {
struct WorkflowResult;
}

namespace vornek::node::workflow {

//! A finished run as JavaScript sees it.
struct WorkflowRunResult {
  std::string type;             //!< type name of the event that ended the run
  events::OwnedJson data;       //!< its payload (see workflow_run_result)
  llm::TokenUsage usage_total;  //!< the run's totals, all seven counts
  double cost_total_usd = 0.0;
};

//! The run result of `result`: for a "vornek::StopEvent" the "result" member of its JSON form
//! (null when there is none); for any other event its whole JSON form, without the pass-through
//! marker.
WorkflowRunResult workflow_run_result(const core::WorkflowResult& result);

}  // namespace vornek::node::workflow

namespace vornek::napi {

//! A plain object with the four keys defined together, in order; `usageTotal` carries all seven
//! counts.
template <>
struct ToNapiValue<node::workflow::WorkflowRunResult> {
  static Result<napi_value> to_napi_value(napi_env env, node::workflow::WorkflowRunResult result);
};

}  // namespace vornek::napi
