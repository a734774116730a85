#pragma once
// What the members of the run handles (`WorkflowHandler`, `PipelineHandler`) share. Each handle
// holds a slot with the engine's handle and a line of turns; a member takes its turn on the
// JavaScript thread, at the call, and its body runs on the runtime with the slot and that turn,
// so that bodies reach the engine's handle in call order. Included by the two handles' member
// files only: it carries their coroutine bodies.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/try.hpp"
#include "llm/token_usage.hpp"
#include "napi/async_runtime.hpp"
#include "napi/member_call.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "node/types/usage.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/turn_queue.hpp"

namespace vornek::node::workflow {

//! A run's usage totals, resolved as a `TokenUsage` instance.
struct UsageTotal {
  llm::TokenUsage usage;
};

//! The member pieces of the handle `Handle`, whose slot is `Handle::*SlotOf` (a shared pointer to
//! a slot with `turns` and an optional engine `handler`).
template <class Handle, auto SlotOf>
struct HandleMembers {
  using Slot = std::remove_cvref_t<decltype(std::declval<Handle&>().*SlotOf)>;
  template <class T>
  using Body = runtime::Awaitable<napi::Result<T>> (*)(Slot, runtime::Turn);
  using RespondBody = runtime::Awaitable<napi::Result<napi::Undefined>> (*)(Slot, runtime::Turn,
                                                                            std::string,
                                                                            nlohmann::json);

  template <std::size_t N>
  using MemberCall = napi::AsyncMemberCall<Handle, N>;

  template <std::size_t N>
  static napi::Result<MemberCall<N>> member_call(napi_env env, napi_callback_info info) {
    return napi::begin_async_member<Handle, N>(env, info);
  }

  template <std::size_t N>
  static const Slot& slot_of(const MemberCall<N>& member) {
    return (*member.self).*SlotOf;
  }

  //! The call's place in the slot's line, taken now.
  template <std::size_t N>
  static runtime::Turn turn_of(const MemberCall<N>& member) {
    return slot_of(member)->turns.take();
  }

  //! Starts `body` with the call's slot, its turn and `args`; the promise it returns keeps
  //! `this` alive until it has settled.
  template <std::size_t N, class T, class... Args>
  static napi::Result<napi_value> start(napi_env env, MemberCall<N>& member,
                                        runtime::Awaitable<napi::Result<T>> (*body)(Slot,
                                                                                    runtime::Turn,
                                                                                    Args...),
                                        std::type_identity_t<Args>... args) {
    return napi::execute_future<T>(env, body(slot_of(member), turn_of(member), std::move(args)...),
                                   std::move(member.keep));
  }

  //! A member without arguments that runs `Run` and resolves with its value.
  template <class T, Body<T> Run>
  static napi::Result<napi_value> js_member(napi_env env, napi_callback_info info) {
    VORNEK_TRY_VALUE(member, member_call<0>(env, info));
    return start(env, *member, Run);
  }

  //! `respondToInput(requestId, response)`.
  template <RespondBody Respond>
  static napi::Result<napi_value> js_respond_to_input(napi_env env, napi_callback_info info) {
    VORNEK_TRY_VALUE(member, member_call<2>(env, info));
    VORNEK_TRY_VALUE(request_id, napi::from_napi<std::string>(env, member->call.args[0]));
    VORNEK_TRY_VALUE(response, napi::from_napi<nlohmann::json>(env, member->call.args[1]));
    return start(env, *member, Respond, std::move(*request_id), std::move(*response));
  }

  //! `respondToInputTyped(event)`: the request id and response of a `JsInputResponseEvent`.
  template <RespondBody Respond>
  static napi::Result<napi_value> js_respond_to_input_typed(napi_env env, napi_callback_info info) {
    VORNEK_TRY_VALUE(member, member_call<1>(env, info));
    napi::FieldReader read(env, member->call.args[0], "JsInputResponseEvent");
    VORNEK_TRY_VALUE(request_id, read.required<std::string>("requestId"));
    VORNEK_TRY_VALUE(response, read.required<nlohmann::json>("response"));
    return start(env, *member, Respond, std::move(*request_id), std::move(*response));
  }

  //! `usageTotal`: nothing once the engine's handle is taken.
  static runtime::Awaitable<napi::Result<std::optional<UsageTotal>>> usage_total_body(
      Slot slot, runtime::Turn turn) {
    auto waiting = turn.wait();
    co_await std::move(waiting);
    std::optional<UsageTotal> total;
    if (slot->handler) total = UsageTotal{slot->handler->usage_total()};
    co_return total;
  }

  //! `costTotalUsd`: nothing once the engine's handle is taken.
  static runtime::Awaitable<napi::Result<std::optional<double>>> cost_total_body(
      Slot slot, runtime::Turn turn) {
    auto waiting = turn.wait();
    co_await std::move(waiting);
    std::optional<double> total;
    if (slot->handler) total = slot->handler->cost_total_usd();
    co_return total;
  }
};

}  // namespace vornek::node::workflow

namespace vornek::napi {

template <>
struct ToNapiValue<node::workflow::UsageTotal> {
  static Result<napi_value> to_napi_value(napi_env env, node::workflow::UsageTotal total) {
    return node::types::token_usage_instance(env, total.usage);
  }
};

}  // namespace vornek::napi
