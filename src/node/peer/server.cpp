#include "node/peer/server.hpp"

#include <asio/awaitable.hpp>

#include <string>
#include <utility>

#include "common/try.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/object_wrap.hpp"
#include "node/errors/peer_error.hpp"
#include "peer/grpc_server.hpp"
#include "peer/socket_address.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::peer_area {
namespace {

using napi::Result;

napi::Error plain(std::string text) {
  return napi::Error(napi::Status::GenericFailure, std::move(text));
}

// The instance is used up by the first serve that gets here, whatever happens next.
runtime::Awaitable<Result<napi::Undefined>> serve_body(std::shared_ptr<UnservedPeer> state,
                                                       std::string addr) {
  std::shared_ptr<const peer::PeerServer> server;
  {
    std::lock_guard lock(state->lock);
    server = std::move(state->server);
  }
  if (!server)
    co_return std::unexpected(
        plain("VornekPeerServer already consumed (serve was already called)"));
  auto address = peer::parse_socket_address(addr);
  if (!address) co_return std::unexpected(plain("invalid socket address syntax"));
  auto serving = peer::serve_peer(std::move(server), std::move(*address));
  auto served = co_await std::move(serving);
  if (!served) co_return std::unexpected(errors::peer_error_to_napi(served.error()));
  co_return napi::Undefined{};
}

Result<napi_value> js_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(node_id, napi::from_napi<std::string>(env, call->args[0]));
  auto state = std::make_shared<UnservedPeer>();
  state->server = std::make_shared<const peer::PeerServer>(std::move(*node_id));
  return napi::factory_instance(*call, JsVornekPeerServer{std::move(state)}, "create");
}

Result<napi_value> js_serve(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsVornekPeerServer, 1>(env, info)));
  VORNEK_TRY_VALUE(addr, napi::from_napi<std::string>(env, member->call.args[0]));
  return napi::execute_future<napi::Undefined>(
      env, serve_body(member->self->state, std::move(*addr)), std::move(member->keep));
}

}  // namespace

void commit_vornek_peer_server_members() {
  using napi::js_callback;
  napi::ClassBlock(napi::class_id_of<JsVornekPeerServer>(), JsVornekPeerServer::kJsName)
      .static_method("create", js_callback<js_create>)
      .method("serve", js_callback<js_serve>)
      .commit();
}

}  // namespace vornek::node::peer_area
