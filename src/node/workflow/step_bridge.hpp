#pragma once
// JavaScript step handlers: the record a workflow definition keeps for a step added from
// JavaScript, and the engine step made from it for each build. The engine calls the handler
// through a JsCallee (napi/js_callee.hpp): the triggering event (the very object the previous
// JavaScript step returned, or its JavaScript form) and the run's `Context` object go to the
// JavaScript thread, and what the handler's promise settles with comes back as the step's
// output. A run started from JavaScript runs on that thread's loop, so its steps are called there
// at once, without a queue between them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/step.hpp"
#include "llm/retry.hpp"
#include "napi/error.hpp"
#include "napi/napi_api.hpp"

namespace vornek::node::workflow {

//! The callee of one step handler; shared by the definition, every engine workflow
//! built from it and every invocation in flight. Weak: it never keeps Node running.
class StepHandlerFunction;

//! A step added from JavaScript. Copies share the handler.
struct JsStepRecord {
  std::string name;
  std::vector<std::string> accepts;
  std::optional<double> timeout_secs;     //!< limit on one invocation; none = no limit
  std::optional<llm::RetryConfig> retry;  //!< the step's retry policy, if any
  std::shared_ptr<const StepHandlerFunction> handler;
};

//! Makes the record of a step whose handler is `handler_fn` (JavaScript thread). Fails with the
//! threadsafe function's creation error (a non-function fails there).
napi::Result<JsStepRecord> make_js_step_record(
    napi_env env, std::string name, std::vector<std::string> accepts, napi_value handler_fn,
    std::optional<double> timeout_secs = std::nullopt,
    std::optional<llm::RetryConfig> retry = std::nullopt);

//! A fresh engine step for one build: accepted types interned, no emits, the time-out as a
//! duration, a new retry box. Fails only when the time-out is negative, not a number or too
//! large (GenericFailure naming the step).
napi::Result<core::StepRegistration> clone_step_registration(const JsStepRecord& record);

}  // namespace vornek::node::workflow
