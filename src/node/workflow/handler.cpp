#include "node/workflow/handler.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <utility>

#include "common/fatal.hpp"
#include "common/try.hpp"
#include "events/input_response_event.hpp"
#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "node/errors/workflow_error.hpp"
#include "node/types/usage.hpp"
#include "node/workflow/event_json.hpp"
#include "node/workflow/workflow_events.hpp"
#include "node/workflow/workflow_result.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::workflow {

//! The run's usage totals, resolved as a `TokenUsage` instance.
struct UsageTotal {
  llm::TokenUsage usage;
};

}  // namespace vornek::node::workflow

namespace vornek::napi {

template <>
struct ToNapiValue<node::workflow::UsageTotal> {
  static Result<napi_value> to_napi_value(napi_env env, node::workflow::UsageTotal total) {
    return node::types::token_usage_instance(env, total.usage);
  }
};

Result<napi_value> ToNapiValue<node::workflow::JsWorkflowHandler>::to_napi_value(
    napi_env env, node::workflow::JsWorkflowHandler handler) {
  return instance_from_native(env, std::move(handler));
}

}  // namespace vornek::napi

namespace vornek::node::workflow {
namespace {

using napi::Result;
using runtime::Awaitable;

constexpr const char* kConsumed = "WorkflowHandler already consumed";
constexpr const char* kResultConsumed =
    "WorkflowHandler already consumed (result() or pause() was already called)";
constexpr const char* kStreamConsumed =
    "WorkflowHandler already consumed -- streamEvents() must be called before result() or "
    "pause()";

napi::Error consumed(const char* text) {
  return napi::Error(napi::Status::GenericFailure, text);
}

enum class Control { Pause, ResumeInPlace, Abort };

// ---- bodies (on the runtime; parameters by value) -------------------------------------------

Awaitable<Result<napi::Undefined>> control_body(std::shared_ptr<HandlerSlot> slot,
                                                Control control) {
  auto locking = slot->lock.lock();
  runtime::MutexGuard guard = co_await std::move(locking);
  if (!slot->handler) co_return std::unexpected(consumed(kConsumed));
  const core::WorkflowHandler& handler = *slot->handler;
  std::expected<void, core::WorkflowError> sent = control == Control::Pause ? handler.pause()
                                                  : control == Control::ResumeInPlace
                                                      ? handler.resume_in_place()
                                                      : handler.abort();
  if (!sent) co_return std::unexpected(errors::workflow_error_to_napi(sent.error()));
  co_return napi::Undefined{};
}

Awaitable<Result<napi::Undefined>> respond_body(std::shared_ptr<HandlerSlot> slot,
                                                std::string request_id, nlohmann::json response) {
  auto locking = slot->lock.lock();
  runtime::MutexGuard guard = co_await std::move(locking);
  if (!slot->handler) co_return std::unexpected(consumed(kConsumed));
  auto sent = slot->handler->respond_to_input(
      events::InputResponseEvent(std::move(request_id), std::move(response)));
  if (!sent) co_return std::unexpected(errors::workflow_error_to_napi(sent.error()));
  co_return napi::Undefined{};
}

// Holds the handler's lock while the loop answers, as the run's other members wait behind it.
Awaitable<Result<std::string>> snapshot_body(std::shared_ptr<HandlerSlot> slot) {
  auto locking = slot->lock.lock();
  runtime::MutexGuard guard = co_await std::move(locking);
  if (!slot->handler) co_return std::unexpected(consumed(kConsumed));
  auto snapping = slot->handler->snapshot();
  auto snapshot = co_await std::move(snapping);
  if (!snapshot) co_return std::unexpected(errors::workflow_error_to_napi(snapshot.error()));
  auto text = snapshot->to_json();
  if (!text) co_return std::unexpected(errors::workflow_error_to_napi(text.error()));
  co_return std::move(*text);
}

Awaitable<Result<WorkflowRunResult>> result_body(std::shared_ptr<HandlerSlot> slot) {
  auto locking = slot->lock.lock();
  runtime::MutexGuard guard = co_await std::move(locking);
  if (!slot->handler) co_return std::unexpected(consumed(kResultConsumed));
  core::WorkflowHandler handler = std::move(*slot->handler);
  slot->handler.reset();
  guard.unlock();
  auto finishing = std::move(handler).result();
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(errors::workflow_error_to_napi(finished.error()));
  WorkflowRunResult result = workflow_run_result(*finished);
  if (finished->session_refs) {
    auto releasing = release_native_refs(std::move(finished->session_refs));
    co_await std::move(releasing);
  }
  co_return result;
}

Awaitable<Result<std::optional<UsageTotal>>> usage_total_body(std::shared_ptr<HandlerSlot> slot) {
  auto locking = slot->lock.lock();
  runtime::MutexGuard guard = co_await std::move(locking);
  std::optional<UsageTotal> total;
  if (slot->handler) total = UsageTotal{slot->handler->usage_total()};
  co_return total;
}

Awaitable<Result<std::optional<double>>> cost_total_body(std::shared_ptr<HandlerSlot> slot) {
  auto locking = slot->lock.lock();
  runtime::MutexGuard guard = co_await std::move(locking);
  std::optional<double> total;
  if (slot->handler) total = slot->handler->cost_total_usd();
  co_return total;
}

Awaitable<Result<napi::Undefined>> stream_events_body(
    std::shared_ptr<HandlerSlot> slot, std::shared_ptr<InitialStreamSlot> initial,
    std::shared_ptr<const EventCallback> callback) {
  std::optional<core::EventStream> stream;
  {
    auto locking = initial->lock.lock();
    runtime::MutexGuard guard = co_await std::move(locking);
    stream = std::move(initial->stream);
    initial->stream.reset();
  }
  if (stream) {
    spawn_event_forwarder(std::move(*stream), std::move(callback));
    co_return napi::Undefined{};
  }
  auto locking = slot->lock.lock();
  runtime::MutexGuard guard = co_await std::move(locking);
  if (!slot->handler) co_return std::unexpected(consumed(kStreamConsumed));
  // A fresh subscription sees only the events published from now on.
  spawn_event_forwarder(slot->handler->stream_events(), std::move(callback));
  co_return napi::Undefined{};
}

// ---- members (JavaScript thread) -----------------------------------------------------------

template <Control C>
Result<napi_value> js_control(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, napi::begin_async_member<JsWorkflowHandler, 0>(env, info));
  return napi::execute_future<napi::Undefined>(env, control_body(member->self->handler, C),
                                               std::move(member->keep));
}

Result<napi_value> js_snapshot(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, napi::begin_async_member<JsWorkflowHandler, 0>(env, info));
  return napi::execute_future<std::string>(env, snapshot_body(member->self->handler),
                                           std::move(member->keep));
}

Result<napi_value> js_result(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, napi::begin_async_member<JsWorkflowHandler, 0>(env, info));
  return napi::execute_future<WorkflowRunResult>(env, result_body(member->self->handler),
                                                 std::move(member->keep));
}

Result<napi_value> js_usage_total(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, napi::begin_async_member<JsWorkflowHandler, 0>(env, info));
  return napi::execute_future<std::optional<UsageTotal>>(
      env, usage_total_body(member->self->handler), std::move(member->keep));
}

Result<napi_value> js_cost_total_usd(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, napi::begin_async_member<JsWorkflowHandler, 0>(env, info));
  return napi::execute_future<std::optional<double>>(env, cost_total_body(member->self->handler),
                                                     std::move(member->keep));
}

Result<napi_value> js_respond_to_input(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, napi::begin_async_member<JsWorkflowHandler, 2>(env, info));
  VORNEK_TRY_VALUE(request_id, napi::from_napi<std::string>(env, member->call.args[0]));
  VORNEK_TRY_VALUE(response, napi::from_napi<nlohmann::json>(env, member->call.args[1]));
  return napi::execute_future<napi::Undefined>(
      env, respond_body(member->self->handler, std::move(*request_id), std::move(*response)),
      std::move(member->keep));
}

Result<napi_value> js_respond_to_input_typed(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, napi::begin_async_member<JsWorkflowHandler, 1>(env, info));
  napi::FieldReader read(env, member->call.args[0], "JsInputResponseEvent");
  VORNEK_TRY_VALUE(request_id, read.required<std::string>("requestId"));
  VORNEK_TRY_VALUE(response, read.required<nlohmann::json>("response"));
  return napi::execute_future<napi::Undefined>(
      env, respond_body(member->self->handler, std::move(*request_id), std::move(*response)),
      std::move(member->keep));
}

Result<napi_value> js_stream_events(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, napi::begin_async_member<JsWorkflowHandler, 1>(env, info));
  VORNEK_TRY_VALUE(callback, make_event_callback(env, member->call.args[0]));
  return napi::execute_future<napi::Undefined>(
      env,
      stream_events_body(member->self->handler, member->self->initial_stream, std::move(*callback)),
      std::move(member->keep));
}

}  // namespace

JsWorkflowHandler JsWorkflowHandler::from_core_handler(core::WorkflowHandler handler) {
  std::optional<core::EventStream> stream = handler.take_initial_stream();
  if (!stream) fatal("WorkflowHandler must expose a pre-subscribed initial stream");
  JsWorkflowHandler out{std::make_shared<HandlerSlot>(), std::make_shared<InitialStreamSlot>()};
  out.handler->handler.emplace(std::move(handler));
  out.initial_stream->stream.emplace(std::move(*stream));
  return out;
}

void commit_workflow_handler_members() {
  using napi::js_callback;
  napi::ClassBlock(napi::class_id_of<JsWorkflowHandler>(), JsWorkflowHandler::kJsName)
      .method("abort", js_callback<js_control<Control::Abort>>)
      .method("costTotalUsd", js_callback<js_cost_total_usd>)
      .method("pause", js_callback<js_control<Control::Pause>>)
      .method("respondToInput", js_callback<js_respond_to_input>)
      .method("respondToInputTyped", js_callback<js_respond_to_input_typed>)
      .method("result", js_callback<js_result>)
      .method("resumeInPlace", js_callback<js_control<Control::ResumeInPlace>>)
      .method("snapshot", js_callback<js_snapshot>)
      .method("streamEvents", js_callback<js_stream_events>)
      .method("usageTotal", js_callback<js_usage_total>)
      .commit();
}

}  // namespace vornek::node::workflow
