/*
 * Lets JavaScript steer and observe a running workflow through one shared slot holding the
 * engine's handle, the initial event stream and a line of turns. A member takes its turn during
 * the JavaScript call; its body later waits for that turn on the runtime before touching the slot,
 * so calls take effect in call order. `result` moves the engine's handle out, after which members
 * needing it reject, while the usage and cost totals resolve with nothing. The initial stream is
 * kept apart from the handle and goes to the first `streamEvents` call.
 */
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
#include "napi/object_wrap.hpp"
#include "node/errors/workflow_error.hpp"
#include "node/workflow/handle_members.hpp"
#include "node/workflow/workflow_events.hpp"
#include "node/workflow/workflow_result.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::napi {

Result<napi_value> ToNapiValue<node::workflow::JsWorkflowHandler>::to_napi_value(
    napi_env env, node::workflow::JsWorkflowHandler handler) {
  return instance_from_native(env, std::move(handler));
}

}  // namespace vornek::napi

namespace vornek::node::workflow {
namespace {

using napi::Result;
using runtime::Awaitable;

using Members = HandleMembers<JsWorkflowHandler, &JsWorkflowHandler::handler>;
using Slot = Members::Slot;

// Rejection texts for bodies whose turn comes after the slot has been emptied.
constexpr const char* kConsumed = "WorkflowHandler already consumed";
constexpr const char* kResultConsumed =
    "WorkflowHandler already consumed (result() or pause() was already called)";
constexpr const char* kStreamConsumed =
    "WorkflowHandler already consumed -- streamEvents() must be called before result() or "
    "pause()";

napi::Error consumed(const char* text) {
  return napi::Error(napi::Status::GenericFailure, text);
}

// Chosen as a template argument of `js_control`, so that three JavaScript members share one body.
enum class Control { Pause, ResumeInPlace, Abort };

// ---- bodies (on the runtime; parameters by value) -------------------------------------------

Awaitable<Result<napi::Undefined>> control_body(Slot slot, runtime::Turn turn, Control control) {
  auto waiting = turn.wait();
  co_await std::move(waiting);
  // Checked only after the wait, since an earlier turn may empty the slot. With result() and then
  // abort() called back to back, abort's turn is second: it finds no handle and rejects.
  if (!slot->handler) co_return std::unexpected(consumed(kConsumed));
  const core::WorkflowHandler& handler = *slot->handler;
  // None of these requests takes the handle out of the slot, so later members can still use it.
  std::expected<void, core::WorkflowError> sent = control == Control::Pause ? handler.pause()
                                                  : control == Control::ResumeInPlace
                                                      ? handler.resume_in_place()
                                                      : handler.abort();
  if (!sent) co_return std::unexpected(errors::workflow_error_to_napi(sent.error()));
  co_return napi::Undefined{};
}

Awaitable<Result<napi::Undefined>> respond_body(Slot slot, runtime::Turn turn,
                                                std::string request_id, nlohmann::json response) {
  auto waiting = turn.wait();
  co_await std::move(waiting);
  if (!slot->handler) co_return std::unexpected(consumed(kConsumed));
  // Success means the engine's handle accepted the response; the promise does not wait for the
  // workflow to act on it.
  auto sent = slot->handler->respond_to_input(
      events::InputResponseEvent(std::move(request_id), std::move(response)));
  if (!sent) co_return std::unexpected(errors::workflow_error_to_napi(sent.error()));
  co_return napi::Undefined{};
}

// Holds the turn while the loop answers, as the run's other members wait behind it.
Awaitable<Result<std::string>> snapshot_body(Slot slot, runtime::Turn turn) {
  auto waiting = turn.wait();
  co_await std::move(waiting);
  if (!slot->handler) co_return std::unexpected(consumed(kConsumed));
  // The handle stays in the slot across this suspension. The held turn is what keeps a later
  // `result` from moving it away before the snapshot is done.
  auto snapping = slot->handler->snapshot();
  auto snapshot = co_await std::move(snapping);
  if (!snapshot) co_return std::unexpected(errors::workflow_error_to_napi(snapshot.error()));
  auto text = snapshot->to_json();
  if (!text) co_return std::unexpected(errors::workflow_error_to_napi(text.error()));
  co_return std::move(*text);
}

Awaitable<Result<WorkflowRunResult>> result_body(Slot slot, runtime::Turn turn) {
  auto waiting = turn.wait();
  co_await std::move(waiting);
  if (!slot->handler) co_return std::unexpected(consumed(kResultConsumed));
  // The handle moves into the coroutine's frame, where it lives until the run has finished. A
  // moved-from optional still counts as filled, so without the reset later bodies would pass their
  // check and use an emptied handle.
  core::WorkflowHandler handler = std::move(*slot->handler);
  slot->handler.reset();
  // Released before the long wait, and only after the slot is updated. Kept any longer, the turn
  // would hold back all later members until the run ends; given up earlier, the next body could
  // see the handle while it is being taken.
  turn.release();
  auto finishing = std::move(handler).result();
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(errors::workflow_error_to_napi(finished.error()));
  WorkflowRunResult result = workflow_run_result(std::move(*finished));
  co_return result;
}

Awaitable<Result<napi::Undefined>> stream_events_body(
    Slot slot, runtime::Turn turn, std::shared_ptr<const EventCallback> callback) {
  auto waiting = turn.wait();
  co_await std::move(waiting);
  // This stream was subscribed before the handler reached JavaScript, so the first caller also
  // gets events published before its call. It is looked at before the handle, and so can still be
  // claimed after `result` has taken the handle.
  if (slot->initial_stream) {
    core::EventStream stream = std::move(*slot->initial_stream);
    // Emptied so that a second `streamEvents` call goes on to a subscription of its own.
    slot->initial_stream.reset();
    spawn_event_forwarder(std::move(stream), std::move(callback));
    // The promise resolves once the forwarder is started, not when the stream ends.
    co_return napi::Undefined{};
  }
  if (!slot->handler) co_return std::unexpected(consumed(kStreamConsumed));
  // A fresh subscription sees only the events published from now on.
  spawn_event_forwarder(slot->handler->stream_events(), std::move(callback));
  co_return napi::Undefined{};
}

// ---- members (JavaScript thread) -----------------------------------------------------------

template <Control C>
Result<napi_value> js_control(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, Members::member_call<0>(env, info));
  // `start` takes the turn here, on the JavaScript thread; taking it in the body would order calls
  // by when the runtime happens to run them.
  return Members::start(env, *member, control_body, C);
}

Result<napi_value> js_stream_events(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, Members::member_call<1>(env, info));
  // Made before `start`, so an argument that is refused fails the call without a turn having been
  // taken.
  VORNEK_TRY_VALUE(callback, make_event_callback(env, member->call.args[0]));
  return Members::start(env, *member, stream_events_body, std::move(*callback));
}

}  // namespace

JsWorkflowHandler JsWorkflowHandler::from_core_handler(core::WorkflowHandler handler) {
  // Taken out before the handler is moved into the slot below. A handler without this stream ends
  // the process, since events published so far could not be recovered by subscribing later.
  std::optional<core::EventStream> stream = handler.take_initial_stream();
  if (!stream) fatal("WorkflowHandler must expose a pre-subscribed initial stream");
  JsWorkflowHandler out{std::make_shared<HandlerSlot>()};
  out.handler->handler.emplace(std::move(handler));
  out.handler->initial_stream.emplace(std::move(*stream));
  return out;
}

// Binds the JavaScript names to their callbacks. Members without arguments go through `js_member`,
// whose first template argument must match the value type of the body's result.
void commit_workflow_handler_members() {
  using napi::js_callback;
  napi::ClassBlock(napi::class_id_of<JsWorkflowHandler>(), JsWorkflowHandler::kJsName)
      .method("abort", js_callback<js_control<Control::Abort>>)
      .method("costTotalUsd",
              js_callback<Members::js_member<std::optional<double>, Members::cost_total_body>>)
      .method("pause", js_callback<js_control<Control::Pause>>)
      .method("respondToInput", js_callback<Members::js_respond_to_input<respond_body>>)
      .method("respondToInputTyped", js_callback<Members::js_respond_to_input_typed<respond_body>>)
      .method("result", js_callback<Members::js_member<WorkflowRunResult, result_body>>)
      .method("resumeInPlace", js_callback<js_control<Control::ResumeInPlace>>)
      .method("snapshot", js_callback<Members::js_member<std::string, snapshot_body>>)
      .method("streamEvents", js_callback<js_stream_events>)
      .method("usageTotal",
              js_callback<Members::js_member<std::optional<UsageTotal>, Members::usage_total_body>>)
      .commit();
}

}  // namespace vornek::node::workflow
