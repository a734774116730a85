#pragma once
// `HttpClient`: the HTTP transport JavaScript supplies. An instance made by the constructor has
// none (it is the base of a JavaScript subclass); one made by `HttpClient.fromCallback` holds a
// callback transport (callback_transport.hpp). The native `send` is the overridable default and
// always rejects. The settings presets `defaultHttpClientConfig` and `unlimitedHttpClientConfig`
// are registered in their own place among the area's exports.
//
// No member takes an `HttpClient`: native code that is handed an instance reaches its transport
// through http_client_transport.

#include <memory>

#include "napi/error.hpp"

namespace vornek::node::types {

class CallbackHttpTransport;

//! Declares `HttpClient` and commits its member block.
void register_http_client();

//! Registers `defaultHttpClientConfig`, then `unlimitedHttpClientConfig`.
void register_http_client_config_exports();

//! The transport of an `HttpClient` instance: its callback transport, or null for an instance
//! made by the constructor. Any other value fails with "Failed to recover `JsHttpClient` type
//! from napi value" (JavaScript thread).
napi::Result<std::shared_ptr<CallbackHttpTransport>> http_client_transport(napi_env env,
                                                                           napi_value client);

}  // namespace vornek::node::types
