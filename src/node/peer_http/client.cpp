#include "node/peer_http/client.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <utility>

#include "llm/http/default_http_client.hpp"
#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "node/peer/peer_calls.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::node::peer_http {
namespace {

using napi::Result;
using peer_area::Guarded;

Result<napi_value> js_new_http(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(base_url, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(node_id, napi::from_napi<std::string>(env, call->args[1]));
  // The transport's default limits: a slow peer holds a call for a minute at most.
  llm::HttpClientConfig config;
  config.request_timeout = std::chrono::seconds(60);
  config.connect_timeout = std::chrono::seconds(10);
  auto guarded = std::make_shared<Guarded<peer::HttpPeerClient>>();
  guarded->client = std::make_unique<peer::HttpPeerClient>(
      std::move(*base_url), std::move(*node_id), llm::DefaultHttpClient::from_config(config));
  return napi::factory_instance(*call, JsHttpPeerClient{std::move(guarded)}, "newHttp");
}

}  // namespace

void register_http_peer_client() {
  using napi::js_callback;
  using namespace peer_area;
  napi::declare_class<JsHttpPeerClient>();
  napi::ClassBlock(napi::class_id_of<JsHttpPeerClient>(), JsHttpPeerClient::kJsName)
      .method("derefSessionRef", js_callback<js_deref_session_ref<JsHttpPeerClient>>)
      .method("invokeSubWorkflow", js_callback<js_invoke_sub_workflow<JsHttpPeerClient>>)
      .static_method("newHttp", js_callback<js_new_http>)
      .method("releaseSessionRef", js_callback<js_release_session_ref<JsHttpPeerClient>>)
      .commit();
}

}  // namespace vornek::node::peer_http
