#pragma once
// The object a finished run resolves with: {type, data, usageTotal, costTotalUsd}.

#include <string>

#include "events/event.hpp"
#include "events/owned_json.hpp"
#include "llm/token_usage.hpp"
#include "napi/values/primitives.hpp"

namespace vornek::core {
struct WorkflowResult;
}

namespace vornek::node::workflow {

//! A finished run as JavaScript sees it.
struct WorkflowRunResult {
  events::EventBox event;       //!< the event that ended the run; its type name is `type`
  //! Its payload (see workflow_run_result), made here for any event but a StopEvent: a
  //! StopEvent's is its result, read where the object is made.
  events::OwnedJson data;
  llm::TokenUsage usage_total;  //!< the run's totals, all seven counts
  double cost_total_usd = 0.0;
};

//! The run result of `result`, whose event it takes: for a "vornek::StopEvent" its result; for
//! any other event its whole JSON form, without the pass-through marker.
WorkflowRunResult workflow_run_result(core::WorkflowResult&& result);

}  // namespace vornek::node::workflow

namespace vornek::napi {

//! A plain object with the four keys defined together, in order; `usageTotal` carries all seven
//! counts.
template <>
struct ToNapiValue<node::workflow::WorkflowRunResult> {
  static Result<napi_value> to_napi_value(napi_env env, node::workflow::WorkflowRunResult result);
};

}  // namespace vornek::napi
