#include "node/workflow/workflow_runs.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "core/resume.hpp"
#include "core/workflow.hpp"
#include "core/workflow_handler.hpp"
#include "core/workflow_snapshot.hpp"
#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/json.hpp"
#include "node/errors/workflow_error.hpp"
#include "node/workflow/handler.hpp"
#include "node/workflow/workflow.hpp"
#include "node/workflow/workflow_events.hpp"
#include "node/workflow/workflow_result.hpp"
#include "runtime/oneshot.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::workflow {
namespace {

using napi::Result;
using runtime::Awaitable;

napi::Error engine_error(const core::WorkflowError& error) {
  return errors::workflow_error_to_napi(error);
}

// The engine workflow a run uses, or why there is none (the run's promise rejects with it).
using EngineWorkflow = Result<std::shared_ptr<const core::Workflow>>;

// A started run's handler; `reach` says whether it goes on to JavaScript. Starting never waits:
// the bodies below start their run without a coroutine of its own.
Result<core::WorkflowHandler> start(EngineWorkflow built, nlohmann::json input,
                                    core::HandlerReach reach = core::HandlerReach::Shared) {
  if (!built) return std::unexpected(std::move(built.error()));
  auto started =
      core::Workflow::start(std::move(*built), std::move(input), nullptr, nullptr, reach);
  if (!started) return std::unexpected(engine_error(started.error()));
  return std::move(*started);
}

// The outcome of a run as its result object; the pass-through objects no step took are let go.
Result<WorkflowRunResult> run_result(
    std::expected<core::WorkflowResult, core::WorkflowError> finished) {
  if (!finished) return std::unexpected(engine_error(finished.error()));
  return workflow_run_result(std::move(*finished));
}

// The awaited outcome is taken by name, in a statement of its own: g++ 12 destroys a temporary
// of a co_await expression twice.
Awaitable<Result<WorkflowRunResult>> finish(core::WorkflowHandler handler) {
  auto finishing = std::move(handler).result();
  auto finished = co_await std::move(finishing);
  co_return run_result(std::move(finished));
}

// What a run's handler gives its outcome to: the run's promise, settled in a turn of its loop of
// its own, where a task awaiting the outcome would resume. Without memory to queue that, the
// promise stays pending: nothing may escape into the run's end.
core::WorkflowHandler::ResultCallback settle_later(napi::JsDeferred<WorkflowRunResult> deferred) {
  return [deferred = std::move(deferred)](
             std::expected<core::WorkflowResult, core::WorkflowError> finished) mutable {
    try {
      std::move(deferred).settle_queued([finished = std::move(finished)]() mutable {
        return napi::guarded_outcome([&] { return run_result(std::move(finished)); });
      });
    } catch (...) {
    }
  };
}

// A run whose promise only gets its outcome: no coroutine waits for it.
void start_run(EngineWorkflow workflow, nlohmann::json input,
               napi::JsDeferred<WorkflowRunResult> deferred) {
  auto handler = start(std::move(workflow), std::move(input), core::HandlerReach::ResultOnly);
  if (!handler) return std::move(deferred).reject(std::move(handler.error()));
  std::move(*handler).on_result(settle_later(std::move(deferred)));
}

Awaitable<Result<JsWorkflowHandler>> run_with_handler_body(EngineWorkflow workflow,
                                                           nlohmann::json input) {
  VORNEK_CO_TRY_VALUE(handler, start(std::move(workflow), std::move(input)));
  co_return JsWorkflowHandler::from_core_handler(std::move(*handler));
}

// The forwarder takes the subscription made before the loop started, so it sees every event.
// The promise settles only once every call it queued has run: each call holds the sender of
// `delivered`, and the channel closes when the last one lets go of it.
Awaitable<Result<WorkflowRunResult>> run_streaming_body(
    EngineWorkflow workflow, nlohmann::json input,
    std::shared_ptr<const EventCallback> callback) {
  VORNEK_CO_TRY_VALUE(handler, start(std::move(workflow), std::move(input)));
  auto delivered = runtime::oneshot<bool>();
  {
    auto holder = std::make_shared<runtime::OneshotSender<bool>>(std::move(delivered.first));
    std::optional<core::EventStream> stream = handler->take_initial_stream();
    if (stream) spawn_event_forwarder(std::move(*stream), std::move(callback), std::move(holder));
  }
  auto finishing = finish(std::move(*handler));
  VORNEK_CO_TRY_VALUE(result, co_await std::move(finishing));
  auto waiting = delivered.second.recv();
  co_await std::move(waiting);
  co_return std::move(*result);
}

Awaitable<Result<JsWorkflowHandler>> resume_body(EngineWorkflow built, std::string text,
                                                 bool with_serializable_refs) {
  auto snapshot = core::WorkflowSnapshot::from_json(text);
  if (!snapshot) co_return std::unexpected(engine_error(snapshot.error()));
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Without the decoders the snapshot's serialized references are not rebuilt.
  core::SessionRefDeserializers decoders;
  if (with_serializable_refs) decoders = core::type_tagged_frame_deserializers(*snapshot);
  auto resuming = core::resume_workflow_from_snapshot(std::move(*built), std::move(*snapshot),
                                                      std::move(decoders));
  auto resumed = co_await std::move(resuming);
  if (!resumed) co_return std::unexpected(engine_error(resumed.error()));
  co_return JsWorkflowHandler::from_core_handler(std::move(*resumed));
}

Result<napi_value> resume_member(napi_env env, napi_callback_info info,
                                 bool with_serializable_refs) {
  VORNEK_TRY_VALUE(run, napi::begin_async_member<JsWorkflow, 1>(env, info));
  VORNEK_TRY_VALUE(text, napi::from_napi<std::string>(env, run->call.args[0]));
  return napi::execute_future<JsWorkflowHandler>(
      env, resume_body(run->self->engine_workflow(), std::move(*text), with_serializable_refs),
      std::move(run->keep));
}

}  // namespace

// Each body gets the engine workflow of the definition as it stands at the call, taken here on
// the JavaScript thread: the definition may change while the body runs.

napi::Result<napi_value> js_run(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(run, napi::begin_async_member<JsWorkflow, 1>(env, info));
  VORNEK_TRY_VALUE(input, napi::from_napi<nlohmann::json>(env, run->call.args[0]));
  return napi::execute_with_callback<WorkflowRunResult>(
      env,
      [workflow = run->self->engine_workflow(),
       input = std::move(*input)](napi::JsDeferred<WorkflowRunResult> deferred) mutable {
        start_run(std::move(workflow), std::move(input), std::move(deferred));
      },
      std::move(run->keep));
}

napi::Result<napi_value> js_run_with_handler(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(run, napi::begin_async_member<JsWorkflow, 1>(env, info));
  VORNEK_TRY_VALUE(input, napi::from_napi<nlohmann::json>(env, run->call.args[0]));
  return napi::execute_future<JsWorkflowHandler>(
      env, run_with_handler_body(run->self->engine_workflow(), std::move(*input)), std::move(run->keep));
}

napi::Result<napi_value> js_run_streaming(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(run, napi::begin_async_member<JsWorkflow, 2>(env, info));
  VORNEK_TRY_VALUE(input, napi::from_napi<nlohmann::json>(env, run->call.args[0]));
  VORNEK_TRY_VALUE(callback, make_event_callback(env, run->call.args[1]));
  return napi::execute_future<WorkflowRunResult>(
      env, run_streaming_body(run->self->engine_workflow(), std::move(*input), std::move(*callback)),
      std::move(run->keep));
}

napi::Result<napi_value> js_resume(napi_env env, napi_callback_info info) {
  return resume_member(env, info, false);
}

napi::Result<napi_value> js_resume_with_serializable_refs(napi_env env, napi_callback_info info) {
  return resume_member(env, info, true);
}

}  // namespace vornek::node::workflow
