#include "node/core/peer_client.hpp"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "node/types/members.hpp"

namespace vornek::node::workflow_state {
namespace {

using napi::Result;

// What JavaScript asks a peer to run: JsRemoteWorkflowRequest, the base class's own name for it.
struct SubWorkflowRequest {
  std::string workflow_name;
  std::vector<std::string> step_ids;
  napi::JsonValue input;
  std::optional<std::uint32_t> timeout_secs;
};

Result<SubWorkflowRequest> read_sub_workflow_request(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "JsRemoteWorkflowRequest");
  VORNEK_TRY_VALUE(workflow_name, read.required<std::string>("workflowName"));
  VORNEK_TRY_VALUE(step_ids, read.required<std::vector<std::string>>("stepIds"));
  VORNEK_TRY_VALUE(input, read.required<napi::JsonValue>("input"));
  VORNEK_TRY_VALUE(timeout_secs, read.optional<std::uint32_t>("timeoutSecs"));
  return SubWorkflowRequest{std::move(*workflow_name), std::move(*step_ids), std::move(*input),
                            *timeout_secs};
}

// The body of a base method: drops its arguments unused and fails with `text`.
template <class T, class Args>
asio::awaitable<Result<T>> must_override(Args args, std::string text) {
  { Args dropped = std::move(args); }
  co_return std::unexpected(napi::Error(napi::Status::GenericFailure, std::move(text)));
}

// An asynchronous base method: the usual prologue, its argument read with `Read`, then the
// failing body. T is what an override would resolve with.
template <class T, auto Read>
Result<napi_value> base_method(napi_env env, napi_callback_info info, const char* text) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsPeerClient, 1>(env, info)));
  VORNEK_TRY_VALUE(args, Read(env, member->call.args[0]));
  return napi::execute_future<T>(env, must_override<T>(std::move(*args), text),
                                 std::move(member->keep));
}

Result<std::string> read_key(napi_env env, napi_value value) {
  return napi::from_napi<std::string>(env, value);
}

Result<napi_value> js_invoke_sub_workflow(napi_env env, napi_callback_info info) {
  return base_method<napi::JsonValue, read_sub_workflow_request>(
      env, info, "subclass must override invokeSubWorkflow()");
}

Result<napi_value> js_deref_session_ref(napi_env env, napi_callback_info info) {
  return base_method<napi::Buffer, read_key>(env, info, "subclass must override derefSessionRef()");
}

Result<napi_value> js_release_session_ref(napi_env env, napi_callback_info info) {
  return base_method<bool, read_key>(env, info, "subclass must override releaseSessionRef()");
}

}  // namespace

void commit_peer_client_members() {
  using napi::js_callback;
  napi::ClassBlock(napi::class_id_of<JsPeerClient>(), JsPeerClient::kJsName)
      .constructor(js_callback<types::empty_constructor<JsPeerClient>>)
      .method("derefSessionRef", js_callback<js_deref_session_ref>)
      .method("invokeSubWorkflow", js_callback<js_invoke_sub_workflow>)
      .method("releaseSessionRef", js_callback<js_release_session_ref>)
      .commit();
}

}  // namespace vornek::node::workflow_state
