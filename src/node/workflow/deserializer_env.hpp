#pragma once
// The JavaScript event deserializers registered with `registerEventDeserializer`, kept per
// JavaScript environment: each environment sees only its own, and its entries (with their
// threadsafe functions) are released when the environment is torn down. A worker's deserializer
// thus never answers for the main thread, nor outlives the worker.

#include <memory>
#include <string>
#include <string_view>

#include "events/fwd.hpp"
#include "napi/napi_api.hpp"

namespace vornek::napi {
template <class V>
class ThreadsafeFunction;
}

namespace vornek::node::workflow {

//! A registered deserializer: called with the parsed event data as its one argument.
using JsDeserializer = napi::ThreadsafeFunction<events::JsonValue>;

//! Makes `deserializer` the one of `type_name` in `env`, replacing an earlier one (JavaScript
//! thread of `env`).
void set_js_deserializer(napi_env env, std::string type_name,
                         std::shared_ptr<const JsDeserializer> deserializer);

//! The deserializer of `type_name` in `env`, or null (JavaScript thread of `env`).
std::shared_ptr<const JsDeserializer> find_js_deserializer(napi_env env,
                                                           std::string_view type_name);

}  // namespace vornek::node::workflow
