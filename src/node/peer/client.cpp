#include <asio/awaitable.hpp>

#include "node/peer/client.hpp"

#include "napi/async_factory.hpp"
#include "napi/class_builder.hpp"
#include "node/peer/peer_calls.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::peer_area {
namespace {

using NewPeerClient = napi::FactoryProduct<JsVornekPeerClient>;

runtime::Awaitable<napi::Result<NewPeerClient>> connect_body(std::string endpoint,
                                                             std::string node_id,
                                                             napi::JsRef receiver) {
  auto connecting = peer::PeerGrpcClient::connect(std::move(endpoint), std::move(node_id));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(errors::peer_error_to_napi(connected.error()));
  auto guarded = std::make_shared<Guarded<peer::PeerGrpcClient>>();
  guarded->client = std::move(*connected);
  co_return NewPeerClient{JsVornekPeerClient{std::move(guarded)}, std::move(receiver), "connect"};
}

napi::Result<napi_value> js_connect(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info_for_async_factory<2>(env, info));
  VORNEK_TRY_VALUE(endpoint, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(node_id, napi::from_napi<std::string>(env, call->args[1]));
  return napi::execute_future<NewPeerClient>(
      env, connect_body(std::move(*endpoint), std::move(*node_id), std::move(call->kept_this)));
}

}  // namespace

void commit_vornek_peer_client_members() {
  using napi::js_callback;
  napi::ClassBlock(napi::class_id_of<JsVornekPeerClient>(), JsVornekPeerClient::kJsName)
      .static_method("connect", js_callback<js_connect>)
      .method("derefSessionRef", js_callback<js_deref_session_ref<JsVornekPeerClient>>)
      .method("invokeSubWorkflow", js_callback<js_invoke_sub_workflow<JsVornekPeerClient>>)
      .method("releaseSessionRef", js_callback<js_release_session_ref<JsVornekPeerClient>>)
      .commit();
}

}  // namespace vornek::node::peer_area
