/*
 * Turns constructor arguments from JavaScript into engine stages and gives each stage away at most
 * once. Both constructors place a finished stage in a shared locked cell inside the wrapped
 * object, and the two take functions empty that cell. The parallel constructor is itself a taker:
 * it moves the stages out of the `Stage` objects it is given, which from then on answer an empty
 * name. The commit functions only add the member blocks and do not call declare_class.
 */
#include "node/pipeline/stage.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "node/pipeline/pipeline_error.hpp"
#include "node/workflow/enums.hpp"
#include "node/workflow/workflow.hpp"

namespace vornek::node::pipeline_area {
namespace {

using napi::Result;

// When native code is making the instance, this returns at once, with no arguments read and
// nothing wrapped. Otherwise the arguments are converted in order, and the first failure ends the
// call before the object is wrapped.
Result<napi_value> js_stage_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, napi::read_constructor_call<JsStage, 2>(env, info));
  VORNEK_TRY_VALUE(name, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(workflow, napi::unwrap<workflow::JsWorkflow>(env, call->args[1]));
  // The stage owns a workflow built now: later changes to the `Workflow` do not reach it.
  VORNEK_TRY_VALUE(built, workflow::build_core_workflow((*workflow)->definition()));
  pipeline::Stage stage{.name = std::move(*name), .workflow = std::move(*built)};
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value,
                                                   JsStage{make_locked(std::move(stage))}));
  return wrapped->first;
}

Result<napi_value> js_parallel_stage_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, napi::read_constructor_call<JsParallelStage, 3>(env, info));
  VORNEK_TRY_VALUE(name, napi::from_napi<std::string>(env, call->args[0]));
  // Every argument is checked before anything is taken.
  VORNEK_TRY_VALUE(array, napi::Array::from_value(env, call->args[1]));
  // These pointers refer to the native values inside the `Stage` objects. Nothing is moved out of
  // them until the join strategy has been read as well, so a wrong argument leaves every stage
  // usable.
  std::vector<JsStage*> stages;
  stages.reserve(array->reserve_hint());
  for (std::uint32_t i = 0; i < array->length(); ++i) {
    VORNEK_TRY_VALUE(element, array->get_element(i));
    VORNEK_TRY_VALUE(stage, napi::unwrap<JsStage>(env, *element));
    stages.push_back(*stage);
  }
  // An omitted strategy gives an empty optional, which becomes WaitAll below.
  VORNEK_TRY_VALUE(join, napi::from_napi<std::optional<core::JoinStrategy>>(env, call->args[2]));
  // Stages taken before one that was consumed already stay taken (and are dropped).
  pipeline::ParallelStage parallel{.name = std::move(*name),
                                   .join_strategy = join->value_or(core::JoinStrategy::WaitAll)};
  parallel.branches.reserve(stages.size());
  // Branches keep the order of the array. For [a, b, a] the checks above pass, a and b are taken,
  // and the third turn fails because a is already empty.
  for (JsStage* stage : stages) {
    VORNEK_TRY_VALUE(taken, take_stage(*stage));
    parallel.branches.push_back(std::move(*taken));
  }
  VORNEK_TRY_VALUE(wrapped,
                   napi::wrap_constructed(env, call->this_value,
                                          JsParallelStage{make_locked(std::move(parallel))}));
  return wrapped->first;
}

// `name`: the held stage's name, or "" once it was taken.
template <class T>
Result<napi_value> js_name(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<T>(env, call->this_value));
  // The name is copied out within the callback, so the conversion to JavaScript works on its own
  // string and not on the held stage.
  std::string name =
      (*self)->stage->with([](const auto& held) { return held ? held->name : std::string(); });
  return napi::to_napi(env, name);
}

}  // namespace

// An empty optional from take() means an earlier caller got the stage. The cell is shared, so
// copies of a JsStage see the same consumption.
napi::Result<pipeline::Stage> take_stage(JsStage& stage) {
  std::optional<pipeline::Stage> taken = stage.stage->take();
  if (!taken) return std::unexpected(generic_failure("Stage already consumed by a Pipeline"));
  return std::move(*taken);
}

napi::Result<pipeline::ParallelStage> take_parallel_stage(JsParallelStage& stage) {
  std::optional<pipeline::ParallelStage> taken = stage.stage->take();
  if (!taken)
    return std::unexpected(generic_failure("ParallelStage already consumed by a Pipeline"));
  return std::move(*taken);
}

void commit_stage_members() {
  using napi::js_callback;
  napi::ClassBlock(napi::class_id_of<JsStage>(), JsStage::kJsName)
      .constructor(js_callback<js_stage_constructor>)
      .getter("name", js_callback<js_name<JsStage>>)
      .commit();
}

void commit_parallel_stage_members() {
  using napi::js_callback;
  napi::ClassBlock(napi::class_id_of<JsParallelStage>(), JsParallelStage::kJsName)
      .constructor(js_callback<js_parallel_stage_constructor>)
      .getter("name", js_callback<js_name<JsParallelStage>>)
      .commit();
}

}  // namespace vornek::node::pipeline_area
