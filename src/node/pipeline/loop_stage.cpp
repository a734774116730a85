/*
 * Turns JavaScript arguments into an engine loop stage and keeps it in a one-shot slot until a
 * pipeline takes it. Both ways of making one, the constructor and `fromParallel`, read the name
 * and the count first, then take the body out of the stage object passed in, and wrap the finished
 * loop. The getters look into the slot under its lock and leave the loop there. `take_loop_stage`
 * empties the slot, after which the JavaScript object still exists but has nothing left to hand
 * over.
 */
#include "node/pipeline/loop_stage.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "common/try.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/primitives.hpp"
#include "node/pipeline/pipeline_error.hpp"
#include "node/pipeline/stage.hpp"

namespace vornek::node::pipeline_area {
namespace {

using napi::Result;

// One decision function serves all loops made here. The local static is built on the first call,
// which C++ guarantees to happen once even with several threads, and later calls return the same
// shared pointer.
const std::shared_ptr<const pipeline::LoopDecideFn>& always_continue() {
  static const auto decide = std::make_shared<const pipeline::LoopDecideFn>(
      [](const pipeline::PipelineRunState&, std::uint32_t) {
        return pipeline::LoopDecision::next();
      });
  return decide;
}

// Shared by both creation paths, so a loop over a stage and a loop over a parallel stage differ
// just in where `body` came from.
pipeline::LoopStage make_loop(std::string name, pipeline::PipelineStage body,
                              std::uint32_t max_iterations) {
  return pipeline::LoopStage(std::move(name), std::move(body), always_continue(), max_iterations);
}

Result<napi_value> js_loop_stage_constructor(napi_env env, napi_callback_info info) {
  // An instance made from the native side gets its record there, so the constructor leaves before
  // it reads arguments or wraps anything.
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, napi::read_constructor_call<JsLoopStage, 3>(env, info));
  VORNEK_TRY_VALUE(name, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(max_iterations, napi::from_napi<std::uint32_t>(env, call->args[1]));
  VORNEK_TRY_VALUE(stage, napi::unwrap<JsStage>(env, call->args[2]));
  // Taking the body empties the other object's slot, so it comes after the conversions: a bad name
  // or count fails while the passed stage can still be used.
  VORNEK_TRY_VALUE(body, take_stage(**stage));
  pipeline::LoopStage loop = make_loop(std::move(*name), std::move(*body), *max_iterations);
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value,
                                                   JsLoopStage{make_locked(std::move(loop))}));
  return wrapped->first;
}

Result<napi_value> js_from_parallel(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<3>(env, info));
  VORNEK_TRY_VALUE(name, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(max_iterations, napi::from_napi<std::uint32_t>(env, call->args[1]));
  VORNEK_TRY_VALUE(parallel, napi::unwrap<JsParallelStage>(env, call->args[2]));
  // Same order as in the constructor: the parallel stage is consumed once the name and count have
  // been accepted.
  VORNEK_TRY_VALUE(body, take_parallel_stage(**parallel));
  pipeline::LoopStage loop = make_loop(std::move(*name), std::move(*body), *max_iterations);
  return napi::factory_instance(*call, JsLoopStage{make_locked(std::move(loop))}, "fromParallel");
}

Result<napi_value> js_loop_stage_name(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsLoopStage>(env, call->this_value));
  // The name is copied out while the lock is held. Once the loop has been taken, the getter gives
  // an empty string instead of failing.
  std::string name =
      (*self)->stage->with([](const auto& held) { return held ? held->name : std::string(); });
  return napi::to_napi(env, name);
}

Result<napi_value> js_max_iterations(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsLoopStage>(env, call->this_value));
  // Reads 0 after the loop was taken, which is also what a loop created with a count of 0 reports,
  // so 0 alone does not tell the two apart.
  std::uint32_t max = (*self)->stage->with(
      [](const auto& held) { return held ? held->max_iterations : std::uint32_t{0}; });
  return napi::to_napi(env, max);
}

}  // namespace

// A second call finds the slot empty and gets the error, so one loop stage cannot end up in two
// pipelines.
napi::Result<pipeline::LoopStage> take_loop_stage(JsLoopStage& stage) {
  std::optional<pipeline::LoopStage> taken = stage.stage->take();
  if (!taken) return std::unexpected(generic_failure("LoopStage already consumed by a Pipeline"));
  return std::move(*taken);
}

void commit_loop_stage_members() {
  using napi::js_callback;
  napi::ClassBlock(napi::class_id_of<JsLoopStage>(), JsLoopStage::kJsName)
      .constructor(js_callback<js_loop_stage_constructor>)
      .static_method("fromParallel", js_callback<js_from_parallel>)
      .getter("maxIterations", js_callback<js_max_iterations>)
      .getter("name", js_callback<js_loop_stage_name>)
      .commit();
}

}  // namespace vornek::node::pipeline_area
