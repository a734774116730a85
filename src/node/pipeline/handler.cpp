#include "node/pipeline/handler.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/try.hpp"
#include "events/input_response_event.hpp"
#include "napi/async_runtime.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/result_object.hpp"
#include "node/pipeline/event_forwarder.hpp"
#include "node/pipeline/pipeline_error.hpp"
#include "node/pipeline/snapshot.hpp"
#include "node/workflow/handle_members.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into some of these coroutines and then takes
// the frame's class-specific operator delete for a mismatch with the ::operator new inside it;
// they do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::pipeline_area {

//! `progress`: the stage position and the stage count; `currentStageName` is never filled.
struct PipelineProgress {
  std::uint32_t current_stage_index = 0;
  std::uint32_t total_stages = 0;
  double percent = 0.0;
};

}  // namespace vornek::node::pipeline_area

namespace vornek::napi {

template <>
struct ToNapiValue<node::pipeline_area::PipelineProgress> {
  static Result<napi_value> to_napi_value(napi_env env,
                                          node::pipeline_area::PipelineProgress progress) {
    ResultObject out(env);
    out.required("currentStageIndex", progress.current_stage_index)
        .required("totalStages", progress.total_stages)
        .required("percent", progress.percent);
    return out.finish();
  }
};

Result<napi_value> ToNapiValue<node::pipeline_area::JsPipelineHandler>::to_napi_value(
    napi_env env, node::pipeline_area::JsPipelineHandler handler) {
  return instance_from_native(env, std::move(handler));
}

}  // namespace vornek::napi

namespace vornek::node::pipeline_area {
namespace {

using napi::Result;
using pipeline::PipelineControl;
using pipeline::PipelineError;
using runtime::Awaitable;

using Members = workflow::HandleMembers<JsPipelineHandler, &JsPipelineHandler::inner>;
using Slot = Members::Slot;

napi::Error consumed() {
  return generic_failure("PipelineHandler already consumed");
}

napi::Error channel_closed() {
  return pipeline_error_to_napi(PipelineError::channel_closed());
}

// Percent of the stages begun: computed in 64-bit floating point, narrowed to 32 bits, capped
// at 100.
PipelineProgress progress_of(std::uint64_t stage, std::uint32_t total) {
  PipelineProgress progress;
  progress.current_stage_index = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(stage, std::numeric_limits<std::uint32_t>::max()));
  progress.total_stages = total;
  if (total != 0) {
    const auto p = static_cast<float>(static_cast<double>(progress.current_stage_index) /
                                      static_cast<double>(total) * 100.0);
    progress.percent = static_cast<double>(std::min(100.0F, p));
  }
  return progress;
}

// ---- bodies (on the runtime; parameters by value) -------------------------------------------

Awaitable<Result<JsPipelineResult>> result_body(Slot slot, runtime::Turn turn) {
  auto waiting = turn.wait();
  co_await std::move(waiting);
  if (!slot->handler) co_return std::unexpected(consumed());
  pipeline::PipelineHandler handler = std::move(*slot->handler);
  slot->handler.reset();
  turn.release();
  auto finishing = std::move(handler).result();
  pipeline::PipelineOutcome outcome = co_await std::move(finishing);
  if (!outcome) co_return std::unexpected(pipeline_error_to_napi(outcome.error()));
  outcome->session_refs.reset();
  co_return JsPipelineResult{std::move(*outcome)};
}

// The handle is taken out while the run answers, so that no other member waits behind a pause.
// A pause that gets no snapshot (the run had ended, or ended before it could pause) puts the
// handle back, in a turn of its own: the run's own outcome stays available to `result`.
Awaitable<Result<JsPipelineSnapshot>> pause_body(Slot slot, runtime::Turn turn) {
  auto waiting = turn.wait();
  co_await std::move(waiting);
  if (!slot->handler) co_return std::unexpected(consumed());
  std::optional<pipeline::PipelineHandler> handler = std::move(slot->handler);
  slot->handler.reset();
  turn.release();
  std::optional<pipeline::PipelineSnapshot> snapshot;
  if (handler->send_control(PipelineControl{PipelineControl::Pause{}})) {
    if (auto receiver = handler->take_pause_snapshot()) {
      auto receiving = receiver->recv();
      snapshot = co_await std::move(receiving);
    }
  }
  if (snapshot) co_return JsPipelineSnapshot{std::move(*snapshot)};
  runtime::Turn back = slot->turns.take();
  auto returning = back.wait();
  co_await std::move(returning);
  if (!slot->handler) slot->handler = std::move(handler);
  co_return std::unexpected(channel_closed());
}

// Holds the turn until the run has answered: calls on the same object wait behind it.
Awaitable<Result<JsPipelineSnapshot>> snapshot_body(Slot slot, runtime::Turn turn) {
  auto waiting = turn.wait();
  co_await std::move(waiting);
  if (!slot->handler) co_return std::unexpected(consumed());
  auto [reply, answer] =
      runtime::oneshot<std::expected<pipeline::PipelineSnapshot, PipelineError>>();
  if (!slot->handler->send_control(PipelineControl{PipelineControl::Snapshot{std::move(reply)}}))
    co_return std::unexpected(channel_closed());
  auto receiving = answer.recv();
  auto answered = co_await std::move(receiving);
  if (!answered) co_return std::unexpected(channel_closed());
  if (!*answered) co_return std::unexpected(pipeline_error_to_napi(answered->error()));
  co_return JsPipelineSnapshot{std::move(**answered)};
}

// `abort`, `resumeInPlace`, `respondToInput`, `respondToInputTyped`: settled once the message is
// queued, not when the run has acted on it.
Awaitable<Result<napi::Undefined>> send_body(Slot slot, runtime::Turn turn,
                                             PipelineControl message) {
  auto waiting = turn.wait();
  co_await std::move(waiting);
  if (!slot->handler) co_return std::unexpected(consumed());
  if (!slot->handler->send_control(std::move(message))) co_return std::unexpected(channel_closed());
  co_return napi::Undefined{};
}

// `respondToInput`, `respondToInputTyped`: the answer goes to the run as an input response.
Awaitable<Result<napi::Undefined>> respond_body(Slot slot, runtime::Turn turn,
                                                std::string request_id, nlohmann::json response) {
  return send_body(std::move(slot), std::move(turn),
                   PipelineControl{PipelineControl::InputResponse{
                       events::InputResponseEvent(std::move(request_id), std::move(response))}});
}

Awaitable<Result<napi::Undefined>> stream_events_body(
    Slot slot, runtime::Turn turn, std::shared_ptr<const workflow::EventCallback> callback) {
  auto waiting = turn.wait();
  co_await std::move(waiting);
  if (!slot->handler) co_return std::unexpected(consumed());
  // A new subscription sees only the records published from now on.
  spawn_pipeline_event_forwarder(slot->handler->subscribe(), std::move(callback));
  co_return napi::Undefined{};
}

Awaitable<Result<std::optional<PipelineProgress>>> progress_body(Slot slot, runtime::Turn turn) {
  auto waiting = turn.wait();
  co_await std::move(waiting);
  std::optional<PipelineProgress> progress;
  if (slot->handler)
    progress = progress_of(slot->handler->current_stage(), slot->handler->stage_count());
  co_return progress;
}

// ---- members (JavaScript thread) -----------------------------------------------------------

template <class Message>
Result<napi_value> js_send(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, Members::member_call<0>(env, info));
  return Members::start(env, *member, send_body, PipelineControl{Message{}});
}

Result<napi_value> js_stream_events(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, Members::member_call<1>(env, info));
  VORNEK_TRY_VALUE(callback, workflow::make_event_callback(env, member->call.args[0]));
  return Members::start(env, *member, stream_events_body, std::move(*callback));
}

}  // namespace

JsPipelineHandler JsPipelineHandler::holding(pipeline::PipelineHandler handler) {
  JsPipelineHandler out{std::make_shared<PipelineHandlerSlot>()};
  out.inner->handler.emplace(std::move(handler));
  return out;
}

void commit_pipeline_handler_members() {
  using napi::js_callback;
  napi::ClassBlock(napi::class_id_of<JsPipelineHandler>(), JsPipelineHandler::kJsName)
      .method("abort", js_callback<js_send<PipelineControl::Abort>>)
      .method("costTotalUsd",
              js_callback<Members::js_member<std::optional<double>, Members::cost_total_body>>)
      .method("pause", js_callback<Members::js_member<JsPipelineSnapshot, pause_body>>)
      .method("progress",
              js_callback<Members::js_member<std::optional<PipelineProgress>, progress_body>>)
      .method("respondToInput", js_callback<Members::js_respond_to_input<respond_body>>)
      .method("respondToInputTyped", js_callback<Members::js_respond_to_input_typed<respond_body>>)
      .method("result", js_callback<Members::js_member<JsPipelineResult, result_body>>)
      .method("resumeInPlace", js_callback<js_send<PipelineControl::ResumeInPlace>>)
      .method("snapshot", js_callback<Members::js_member<JsPipelineSnapshot, snapshot_body>>)
      .method("streamEvents", js_callback<js_stream_events>)
      .method(
          "usageTotal",
          js_callback<
              Members::js_member<std::optional<workflow::UsageTotal>, Members::usage_total_body>>)
      .commit();
}

}  // namespace vornek::node::pipeline_area
