#pragma once
// The three peer calls as JavaScript methods, shared by the gRPC and the HTTP peer client: a
// class `JsClient` holds `std::shared_ptr<Guarded<Client>> client`, where Client has
// invoke_sub_workflow, deref_session_ref and release_session_ref. The argument is read on the
// JavaScript thread; the body runs on the task runtime and holds the client's lock (first come,
// first served) from before the call until its answer is ready, so calls on one object go one
// at a time and calls on different objects in parallel. Work that needs no client (the input's
// JSON text, the UUID) is done before the lock. Include it only where the methods are
// registered: it makes coroutines.

#include <asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "common/try.hpp"
#include "napi/async_runtime.hpp"
#include "napi/member_call.hpp"
#include "node/errors/peer_error.hpp"
#include "node/peer/conversions.hpp"
#include "runtime/mutex.hpp"

namespace vornek::node::peer_area {

//! A client behind its lock.
template <class Client>
struct Guarded {
  runtime::Mutex lock;
  std::unique_ptr<Client> client;
};

template <class Client>
runtime::Awaitable<napi::Result<JsSubWorkflowResponse>> invoke_body(
    std::shared_ptr<Guarded<Client>> guarded, JsSubWorkflowRequest request) {
  peer::SubWorkflowRequest record = to_record(std::move(request));
  auto locking = guarded->lock.lock();
  runtime::MutexGuard held = co_await std::move(locking);
  auto calling = guarded->client->invoke_sub_workflow(std::move(record));
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(errors::peer_error_to_napi(answer.error()));
  co_return peer_response_to_js(std::move(*answer));
}

template <class Client>
runtime::Awaitable<napi::Result<JsDerefResult>> deref_body(std::shared_ptr<Guarded<Client>> guarded,
                                                           JsRefRequest request) {
  auto key = parse_ref_uuid(request.ref_uuid);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto locking = guarded->lock.lock();
  runtime::MutexGuard held = co_await std::move(locking);
  auto calling = guarded->client->deref_session_ref(*key);
  auto payload = co_await std::move(calling);
  if (!payload) co_return std::unexpected(errors::peer_error_to_napi(payload.error()));
  co_return JsDerefResult{request.envelope_version, std::move(*payload)};
}

template <class Client>
runtime::Awaitable<napi::Result<JsReleaseResult>> release_body(
    std::shared_ptr<Guarded<Client>> guarded, JsRefRequest request) {
  auto key = parse_ref_uuid(request.ref_uuid);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto locking = guarded->lock.lock();
  runtime::MutexGuard held = co_await std::move(locking);
  auto calling = guarded->client->release_session_ref(*key);
  auto released = co_await std::move(calling);
  if (!released) co_return std::unexpected(errors::peer_error_to_napi(released.error()));
  co_return JsReleaseResult{request.envelope_version, *released};
}

template <class JsClient>
napi::Result<napi_value> js_invoke_sub_workflow(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsClient, 1>(env, info)));
  VORNEK_TRY_VALUE(request, read_sub_workflow_request(env, member->call.args[0]));
  return napi::execute_future<JsSubWorkflowResponse>(
      env, invoke_body(member->self->client, std::move(*request)), std::move(member->keep));
}

template <class JsClient>
napi::Result<napi_value> js_deref_session_ref(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsClient, 1>(env, info)));
  VORNEK_TRY_VALUE(request, read_ref_request(env, member->call.args[0], "JsDerefRequest"));
  return napi::execute_future<JsDerefResult>(
      env, deref_body(member->self->client, std::move(*request)), std::move(member->keep));
}

template <class JsClient>
napi::Result<napi_value> js_release_session_ref(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsClient, 1>(env, info)));
  VORNEK_TRY_VALUE(request, read_ref_request(env, member->call.args[0], "JsReleaseRequest"));
  return napi::execute_future<JsReleaseResult>(
      env, release_body(member->self->client, std::move(*request)), std::move(member->keep));
}

}  // namespace vornek::node::peer_area
