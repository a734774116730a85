/*
 * Builds two JavaScript classes: a step that runs one child workflow, and a step that groups
 * several such steps as parallel branches with a join strategy. Each constructor turns its
 * arguments into a native record and wraps it in the new instance; the parallel one takes its
 * branches from the records of already constructed single steps. Templated getters serve both
 * classes, because both keep their data in a `record` with the same field names.
 */
#include "node/workflow/subworkflow_step.hpp"

#include <algorithm>
#include <utility>

#include "common/try.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "node/types/retry_config.hpp"
#include "node/workflow/enums.hpp"

namespace vornek::node::workflow {
namespace {

using napi::Result;

Result<napi_value> js_subworkflow_constructor(napi_env env, napi_callback_info info) {
  // When native code is constructing the instance, the arguments are left unread and no record is
  // wrapped here.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsSubWorkflowStep, 6>(env, info)));
  VORNEK_TRY_VALUE(name, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(accepts, napi::from_napi<std::vector<std::string>>(env, call->args[1]));
  VORNEK_TRY_VALUE(emits, napi::from_napi<std::vector<std::string>>(env, call->args[2]));
  // The fourth argument has to be a wrapped `JsWorkflow`; its definition, not the JavaScript
  // object, goes into the record.
  VORNEK_TRY_VALUE(child, napi::unwrap<JsWorkflow>(env, call->args[3]));
  VORNEK_TRY_VALUE(timeout, napi::from_napi<std::optional<double>>(env, call->args[4]));
  VORNEK_TRY_VALUE(retry, types::read_step_retry_config(env, call->args[5]));
  // Making the record can itself fail, and the error then leaves the constructor before the
  // instance is wrapped.
  VORNEK_TRY_VALUE(record,
                   make_subworkflow_record(std::move(*name), std::move(*accepts), std::move(*emits),
                                           (*child)->definition(), *timeout, std::move(*retry)));
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value,
                                                   JsSubWorkflowStep{std::move(*record)}));
  return wrapped->first;
}

Result<napi_value> js_parallel_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsParallelSubWorkflowsStep, 5>(env, info)));
  VORNEK_TRY_VALUE(name, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(accepts, napi::from_napi<std::vector<std::string>>(env, call->args[1]));
  VORNEK_TRY_VALUE(emits, napi::from_napi<std::vector<std::string>>(env, call->args[2]));
  VORNEK_TRY_VALUE(branches, napi::Array::from_value(env, call->args[3]));
  // The branches and the join strategy start out empty and are filled in below, once their
  // arguments have been read.
  ParallelRecord record{std::move(*name), std::move(*accepts), std::move(*emits), {}, {}};
  // The hint only sizes the allocation; the loop below goes by the array's length.
  record.branches.reserve(branches->reserve_hint());
  // An empty array skips the loop and gives a record without branches; no error is raised for it
  // here.
  for (std::uint32_t i = 0; i < branches->length(); ++i) {
    VORNEK_TRY_VALUE(element, branches->get_element(i));
    VORNEK_TRY_VALUE(branch, napi::unwrap<JsSubWorkflowStep>(env, *element));
    // Copies the branch's record, since the step object still owns its own. Order and duplicates
    // are kept: the array [a, b, a] gives three branches, the first and third with equal contents.
    record.branches.push_back((*branch)->record);
  }
  VORNEK_TRY_VALUE(join, napi::from_napi<std::optional<core::JoinStrategy>>(env, call->args[4]));
  // An omitted strategy is settled here rather than stored as absent, so the `joinStrategy` getter
  // has a value to name: four arguments give the name of `WaitAll`.
  record.join = join->value_or(core::JoinStrategy::WaitAll);
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value,
                                                   JsParallelSubWorkflowsStep{std::move(record)}));
  return wrapped->first;
}

// The getters of both classes: a new string, or a new array of new strings.
template <class Step>
Result<napi_value> js_name(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  // Unwrapping as `Step` ties each instantiation to one class, so the two classes need separate
  // callbacks although the code is the same.
  VORNEK_TRY_VALUE(step, napi::unwrap_this<Step>(env, call->this_value));
  return napi::to_napi(env, (*step)->record.name);
}

template <class Step>
Result<napi_value> js_accepts(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(step, napi::unwrap_this<Step>(env, call->this_value));
  // The copy is what gets converted; the record's list stays whole for the next read and for a
  // parallel step that copies the record later.
  return napi::to_napi(env, std::vector<std::string>((*step)->record.accepts));
}

template <class Step>
Result<napi_value> js_emits(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(step, napi::unwrap_this<Step>(env, call->this_value));
  return napi::to_napi(env, std::vector<std::string>((*step)->record.emits));
}

Result<napi_value> js_join_strategy(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(step, napi::unwrap_this<JsParallelSubWorkflowsStep>(env, call->this_value));
  return napi::to_napi(env, core::join_strategy_name((*step)->record.join));
}

}  // namespace

void commit_subworkflow_step_members() {
  using napi::js_callback;
  napi::ClassBlock(napi::class_id_of<JsSubWorkflowStep>(), JsSubWorkflowStep::kJsName)
      .getter("accepts", js_callback<js_accepts<JsSubWorkflowStep>>)
      .constructor(js_callback<js_subworkflow_constructor>)
      .getter("emits", js_callback<js_emits<JsSubWorkflowStep>>)
      .getter("name", js_callback<js_name<JsSubWorkflowStep>>)
      .commit();
}

void commit_parallel_subworkflows_step_members() {
  using napi::js_callback;
  using Step = JsParallelSubWorkflowsStep;
  // Registers its own instantiations of the shared getters, plus `joinStrategy`, which the single
  // step has no field for.
  napi::ClassBlock(napi::class_id_of<Step>(), Step::kJsName)
      .getter("accepts", js_callback<js_accepts<Step>>)
      .constructor(js_callback<js_parallel_constructor>)
      .getter("emits", js_callback<js_emits<Step>>)
      .getter("joinStrategy", js_callback<js_join_strategy>)
      .getter("name", js_callback<js_name<Step>>)
      .commit();
}

}  // namespace vornek::node::workflow
