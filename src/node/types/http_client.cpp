#include "node/types/http_client.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "llm/http/http_client_config.hpp"
#include "napi/async_runtime.hpp"
#include "napi/class_builder.hpp"
#include "napi/member_call.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/object.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/callback_transport.hpp"
#include "node/types/members.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

struct JsHttpClient {
  static constexpr std::string_view kJsName = "HttpClient";
  static constexpr std::string_view kNativePath = "vornek_node::types::http_client::JsHttpClient";
  std::shared_ptr<CallbackHttpTransport> transport;  //!< null: made by the constructor
};

// The request `send` is given, read only to check it: the default body never uses it.
struct JsHttpRequest {
  std::string method;
  std::string url;
  std::vector<std::vector<std::string>> headers;
  std::optional<napi::Buffer> body;
};

Result<JsHttpRequest> read_http_request(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "JsHttpRequest");
  VORNEK_TRY_VALUE(method, read.required<std::string>("method"));
  VORNEK_TRY_VALUE(url, read.required<std::string>("url"));
  VORNEK_TRY_VALUE(headers, read.required<std::vector<std::vector<std::string>>>("headers"));
  VORNEK_TRY_VALUE(body, read.optional<napi::Buffer>("body"));
  return JsHttpRequest{std::move(*method), std::move(*url), std::move(*headers), std::move(*body)};
}

runtime::Awaitable<Result<napi::Undefined>> send_must_be_overridden() {
  co_return std::unexpected(
      napi::Error(napi::Status::GenericFailure, "subclass must override send()"));
}

// Whatever the instance holds, the native send only asks for an override: a subclass's own send
// shadows it, and the callback of a fromCallback instance is for native callers alone. The
// request is checked here, so a malformed one throws at the call, and dropped unread.
Result<napi_value> http_client_send(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(member, (napi::begin_async_member<JsHttpClient, 1>(env, info)));
  VORNEK_TRY_VALUE(request, read_http_request(env, member->call.args[0]));
  return napi::execute_future<napi::Undefined>(env, send_must_be_overridden(),
                                               std::move(member->keep));
}

Result<napi_value> http_client_from_callback(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(transport, CallbackHttpTransport::create(env, call->args[0]));
  return napi::instance_from_native(env, JsHttpClient{std::move(*transport)});
}

std::optional<double> as_millis(const std::optional<common::Duration>& duration) {
  if (!duration) return std::nullopt;
  return std::chrono::duration<double, std::milli>(*duration).count();
}

// The settings object: each key only when its setting is set.
Result<napi_value> http_settings_object(napi_env env, const llm::HttpClientConfig& config) {
  napi::ResultObject out(env);
  out.optional("requestTimeoutMs", as_millis(config.request_timeout))
      .optional("connectTimeoutMs", as_millis(config.connect_timeout))
      .optional("userAgent", config.user_agent);
  return out.finish();
}

Result<napi_value> js_default_http_client_config(napi_env env, napi_callback_info /*info*/) {
  return http_settings_object(env, llm::HttpClientConfig::provider_defaults());
}

Result<napi_value> js_unlimited_http_client_config(napi_env env, napi_callback_info /*info*/) {
  return http_settings_object(env, llm::HttpClientConfig{});
}

}  // namespace

napi::Result<std::shared_ptr<CallbackHttpTransport>> http_client_transport(napi_env env,
                                                                           napi_value client) {
  VORNEK_TRY_VALUE(self, napi::unwrap<JsHttpClient>(env, client));
  return (*self)->transport;
}

void register_http_client() {
  constexpr auto id = napi::class_id_of<JsHttpClient>();
  napi::declare_class(id, JsHttpClient::kJsName);
  napi::ClassBlock(id, JsHttpClient::kJsName)
      .constructor(napi::js_callback<types::empty_constructor<JsHttpClient>>)
      .static_method("fromCallback", napi::js_callback<http_client_from_callback>)
      .method("send", napi::js_callback<http_client_send>)
      .commit();
}

void register_http_client_config_exports() {
  napi::register_function_export("defaultHttpClientConfig",
                                 napi::js_callback<js_default_http_client_config>,
                                 "default_http_client_config");
  napi::register_function_export("unlimitedHttpClientConfig",
                                 napi::js_callback<js_unlimited_http_client_config>,
                                 "unlimited_http_client_config");
}

}  // namespace vornek::node::types
