/*
 * Builds the JavaScript class for a step that runs a pipeline or another executable, and holds the
 * arguments it was given as one native record. The constructor and `fromExecutable` share one
 * argument reader and differ only in how the fourth argument becomes an executable. The finished
 * record is wrapped in the instance, where the getters read it back. A failed argument read ends
 * the call before anything is wrapped.
 */
#include "node/workflow/subpipeline_step.hpp"

#include <utility>

#include "common/try.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "node/core/sub_executable.hpp"
#include "node/pipeline/pipeline.hpp"
#include "node/types/retry_config.hpp"

namespace vornek::node::workflow {
namespace {

using napi::Result;

// Reads the six arguments common to the constructor and `fromExecutable`, the fourth through
// `executable_arg`, into a record.
template <class ExecutableArg>
Result<SubPipelineRecord> read_record(napi_env env, const std::array<napi_value, 6>& args,
                                      ExecutableArg&& executable_arg) {
  VORNEK_TRY_VALUE(name, napi::from_napi<std::string>(env, args[0]));
  VORNEK_TRY_VALUE(accepts, napi::from_napi<std::vector<std::string>>(env, args[1]));
  VORNEK_TRY_VALUE(emits, napi::from_napi<std::vector<std::string>>(env, args[2]));
  // Runs after the name and both lists have been read, so a bad name is reported before the
  // executable is looked at. A bad time-out or retry policy fails later and drops the executable
  // obtained here.
  VORNEK_TRY_VALUE(executable, executable_arg(env, args[3]));
  VORNEK_TRY_VALUE(timeout, napi::from_napi<std::optional<double>>(env, args[4]));
  VORNEK_TRY_VALUE(retry, types::read_step_retry_config(env, args[5]));
  // The record's fields are not in argument order: the time-out, fifth in the call, comes first
  // here.
  return SubPipelineRecord{*timeout,          std::move(*name),  std::move(*accepts),
                           std::move(*emits), std::move(*retry), std::move(*executable)};
}

Result<napi_value> js_subpipeline_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  // The outer parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  VORNEK_TRY_VALUE(call, (napi::read_constructor_call<JsSubPipelineStep, 6>(env, info)));
  VORNEK_TRY_VALUE(record, read_record(env, call->args, pipeline_executable));
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value,
                                                   JsSubPipelineStep{std::move(*record)}));
  return wrapped->first;
}

Result<napi_value> js_from_executable(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<6>(env, info));
  VORNEK_TRY_VALUE(record, read_record(env, call->args, workflow_state::sub_executable_of));
  // Makes the instance from native code, so the record built here goes in directly instead of
  // being read from constructor arguments.
  return napi::factory_instance(*call, JsSubPipelineStep{std::move(*record)});
}

Result<napi_value> js_subpipeline_name(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(step, napi::unwrap_this<JsSubPipelineStep>(env, call->this_value));
  return napi::to_napi(env, (*step)->record.name);
}

Result<napi_value> js_subpipeline_accepts(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(step, napi::unwrap_this<JsSubPipelineStep>(env, call->this_value));
  // Hands over a temporary copy, so the record keeps its list and the getter can be read again.
  return napi::to_napi(env, std::vector<std::string>((*step)->record.accepts));
}

Result<napi_value> js_subpipeline_emits(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(step, napi::unwrap_this<JsSubPipelineStep>(env, call->this_value));
  return napi::to_napi(env, std::vector<std::string>((*step)->record.emits));
}

}  // namespace

napi::Result<std::shared_ptr<const core::SubExecutable>> pipeline_executable(napi_env env,
                                                                             napi_value pipeline) {
  return pipeline_area::clone_for_subpipeline_step(env, pipeline);
}

void commit_subpipeline_step_members() {
  using napi::js_callback;
  // The class id ties this block to the native type that the constructor wraps and the getters
  // unwrap.
  napi::ClassBlock(napi::class_id_of<JsSubPipelineStep>(), JsSubPipelineStep::kJsName)
      .getter("accepts", js_callback<js_subpipeline_accepts>)
      .constructor(js_callback<js_subpipeline_constructor>)
      .getter("emits", js_callback<js_subpipeline_emits>)
      .static_method("fromExecutable", js_callback<js_from_executable>)
      .getter("name", js_callback<js_subpipeline_name>)
      .commit();
}

}  // namespace vornek::node::workflow
