/*
 * Connects the JavaScript `Pipeline` object to the engine's runs. A member call converts its
 * arguments on the JavaScript thread and passes the shared slot to a coroutine body on the
 * runtime, which takes the pipeline out and starts or resumes a run. `run` then waits for the
 * outcome, while `start` and `resume` give back a handle at once. `retryConfig` and the
 * sub-pipeline copy look into the same slot under its lock without emptying it, so what they see
 * depends on whether a body has already taken the pipeline.
 */
#include "node/pipeline/pipeline.hpp"

#include <fmt/format.h>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "common/try.hpp"
#include "core/session_ref.hpp"
#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "napi/values/result_object.hpp"
#include "node/pipeline/handler.hpp"
#include "node/pipeline/pipeline_error.hpp"
#include "node/pipeline/snapshot.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::pipeline_area {
namespace {

using napi::Result;
using pipeline::PipelineError;
using runtime::Awaitable;

using Record = std::shared_ptr<Locked<pipeline::Pipeline>>;

constexpr const char* kConsumed =
    "Pipeline already consumed (start() or resume() was already called)";
constexpr const char* kConsumedForStep =
    "Pipeline already consumed (start()/run()/resume() was already called) -- construct the "
    "SubPipelineStep before running the pipeline";

// The first step of all three bodies. Whichever body gets here first owns the pipeline; the others
// receive the consumed error before they have touched the engine.
Result<pipeline::Pipeline> take_record(const Record& record) {
  std::optional<pipeline::Pipeline> taken = record->take();
  if (!taken) return std::unexpected(generic_failure(kConsumed));
  return std::move(*taken);
}

// The checks a snapshot passes before a run resumes from it, in order.
std::optional<PipelineError> resume_mismatch(const pipeline::Pipeline& p,
                                             const pipeline::PipelineSnapshot& snapshot) {
  const std::size_t count = p.stages.size();
  // An index equal to the stage count is accepted: with 3 stages, 0 to 3 pass and 4 is refused.
  // Index 3 points just past the last stage.
  if (snapshot.current_stage_index > count) {
    return PipelineError::validation_failed(
        fmt::format("snapshot stage index {} exceeds pipeline stage count {}",
                    snapshot.current_stage_index, count));
  }
  if (snapshot.pipeline_name != p.name) {
    return PipelineError::validation_failed(
        fmt::format("snapshot pipeline name '{}' does not match this pipeline '{}'",
                    snapshot.pipeline_name, p.name));
  }
  // Completed stages are matched by position, not looked up by name. With pipeline stages a, b and
  // completed stages a, c the check fails at i = 1; the same names in another order fail too.
  for (std::size_t i = 0; i < snapshot.completed_stages.size(); ++i) {
    const std::string& completed = snapshot.completed_stages[i].name;
    // Has to come before `p.stages[i]` is read below, since a snapshot may list more completed
    // stages than the pipeline has. With 2 stages and 3 completed ones, i = 2 ends here.
    if (i >= count) {
      return PipelineError::validation_failed(fmt::format(
          "completed stage {} name '{}' has no pipeline stage (pipeline stage count {})", i,
          completed, count));
    }
    if (completed != p.stages[i].name()) {
      return PipelineError::validation_failed(
          fmt::format("completed stage {} name '{}' does not match pipeline stage '{}'", i,
                      completed, p.stages[i].name()));
    }
  }
  return std::nullopt;
}

// ---- bodies (on the runtime; parameters by value) -------------------------------------------

Awaitable<Result<JsPipelineResult>> run_body(Record record, nlohmann::json input) {
  auto taken = take_record(record);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  // The handle is a local of the coroutine, so it stays alive in the coroutine's frame across the
  // wait for the result.
  pipeline::PipelineHandler handler =
      pipeline::Pipeline::start(std::move(*taken), std::move(input));
  auto finishing = std::move(handler).result();
  pipeline::PipelineOutcome outcome = co_await std::move(finishing);
  if (!outcome) co_return std::unexpected(pipeline_error_to_napi(outcome.error()));
  // None of the `PipelineResult` getters reads the session references, so they are dropped here
  // instead of living as long as JavaScript holds the result.
  outcome->session_refs.reset();
  co_return JsPipelineResult{std::move(*outcome)};
}

// Finishes once the run has been started, without waiting for it. The outcome, including a failing
// stage, is then reached through the returned handle.
Awaitable<Result<JsPipelineHandler>> start_body(Record record, nlohmann::json input) {
  auto taken = take_record(record);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  co_return JsPipelineHandler::holding(
      pipeline::Pipeline::start(std::move(*taken), std::move(input)));
}

// The stage at the snapshot's index runs again from its start; the snapshot's active workflows,
// time stamp and loop iteration are not used.
Awaitable<Result<JsPipelineHandler>> resume_body(Record record,
                                                 pipeline::PipelineSnapshot snapshot) {
  // The pipeline is taken before the snapshot is checked, so a resume refused for a mismatch uses
  // the pipeline up as well, and a further attempt on the same object gets the consumed error.
  auto taken = take_record(record);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  if (auto mismatch = resume_mismatch(*taken, snapshot))
    co_return std::unexpected(pipeline_error_to_napi(*mismatch));
  // `snapshot` is this body's own copy, so its fields can be moved into the run while the
  // JavaScript snapshot keeps its own. The run goes on under the snapshot's run id, with the
  // completed stages and shared state restored, but with a new, empty session registry.
  co_return JsPipelineHandler::holding(pipeline::Pipeline::spawn_run(
      std::move(*taken), std::move(snapshot.input.get()), snapshot.run_id,
      snapshot.current_stage_index, std::move(snapshot.completed_stages),
      std::move(snapshot.shared_state), std::make_shared<core::SessionRefRegistry>()));
}

// ---- members (JavaScript thread) -----------------------------------------------------------

template <std::size_t N>
Result<napi::AsyncMemberCall<JsPipeline, N>> pipeline_member_call(napi_env env,
                                                                  napi_callback_info info) {
  return napi::begin_async_member<JsPipeline, N>(env, info);
}

// The input becomes a JSON value here because JavaScript values can be read on the JavaScript
// thread alone. If that conversion fails, no body is created and the pipeline remains unused.
Result<napi_value> js_run(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, pipeline_member_call<1>(env, info));
  VORNEK_TRY_VALUE(input, napi::from_napi<nlohmann::json>(env, member->call.args[0]));
  // The body receives its own shared pointer to the slot, so it does not reach through the
  // JavaScript object while it runs on the runtime.
  return napi::execute_future<JsPipelineResult>(
      env, run_body(member->self->record, std::move(*input)), std::move(member->keep));
}

Result<napi_value> js_start(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, pipeline_member_call<1>(env, info));
  VORNEK_TRY_VALUE(input, napi::from_napi<nlohmann::json>(env, member->call.args[0]));
  return napi::execute_future<JsPipelineHandler>(
      env, start_body(member->self->record, std::move(*input)), std::move(member->keep));
}

Result<napi_value> js_resume(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, pipeline_member_call<1>(env, info));
  // A wrong argument type fails at this point, before a body exists, and so leaves the pipeline
  // unconsumed. Mismatches in the content of the snapshot show up later, in `resume_body`.
  VORNEK_TRY_VALUE(snapshot, napi::unwrap<JsPipelineSnapshot>(env, member->call.args[0]));
  // The snapshot object is read, never consumed: it can serve further resumes.
  return napi::execute_future<JsPipelineHandler>(
      env, resume_body(member->self->record, (*snapshot)->record), std::move(member->keep));
}

Result<napi_value> js_pipeline_retry_config(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<0>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsPipeline>(env, call->this_value));
  // The configuration is copied under the lock and converted after it is released, so no
  // JavaScript object is built while a body may be waiting for the slot.
  std::optional<llm::RetryConfig> config =
      (*self)->record->with([](const std::optional<pipeline::Pipeline>& held) {
        std::optional<llm::RetryConfig> out;
        if (held && held->retry_config) out = *held->retry_config;
        return out;
      });
  // null has two meanings here: the pipeline was built without a retry configuration of its own,
  // or the pipeline has already been taken.
  if (!config) return napi::Object::get_null(env);
  napi::ResultObject out(env);
  // The delays go out as doubles, which hold whole milliseconds exactly up to 2^53.
  out.required("maxRetries", config->max_retries)
      .required("initialDelayMs", static_cast<double>(config->initial_delay_ms))
      .required("maxDelayMs", static_cast<double>(config->max_delay_ms))
      .required("honorRetryAfter", config->honor_retry_after)
      .required("jitter", config->jitter);
  return out.finish();
}

}  // namespace

napi::Result<std::shared_ptr<const core::SubExecutable>> clone_for_subpipeline_step(
    napi_env env, napi_value value) {
  VORNEK_TRY_VALUE(source, napi::unwrap<JsPipeline>(env, value));
  // The lambda returns by value, so `with` hands back a full copy made under the lock. Returning a
  // reference instead would let the slot be read after the lock was released.
  std::optional<pipeline::Pipeline> copy =
      (*source)->record->with([](const std::optional<pipeline::Pipeline>& held) { return held; });
  if (!copy) return std::unexpected(generic_failure(kConsumedForStep));
  // The copy belongs to the step from here on. Starting the original later empties the original's
  // slot and leaves this one as it is.
  return std::make_shared<const pipeline::Pipeline>(std::move(*copy));
}

void commit_pipeline_members() {
  using napi::js_callback;
  napi::ClassBlock(napi::class_id_of<JsPipeline>(), JsPipeline::kJsName)
      .method("resume", js_callback<js_resume>)
      .method("retryConfig", js_callback<js_pipeline_retry_config>)
      .method("run", js_callback<js_run>)
      .method("start", js_callback<js_start>)
      .commit();
}

}  // namespace vornek::node::pipeline_area
