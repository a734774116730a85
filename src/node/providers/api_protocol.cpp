/*
 * Makes `ApiProtocol` instances through two static factories and answers their `kind` and
 * `config`. The whole state is one pointer to a constant configuration: `openai` fills it,
 * `custom` leaves it null, and both getters decide by testing it. The two factories end in the
 * same helper, which checks the receiver before it makes the instance.
 */
#include "node/providers/api_protocol.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "common/try.hpp"
#include "llm/providers/openai_compat.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/object.hpp"
#include "napi/values/primitives.hpp"
#include "node/types/members.hpp"
#include "node/types/openai_compat_config.hpp"

namespace vornek::node::providers {
namespace {

using napi::Result;

// Both statics make their instance through `this`, so that a subclass gets one of its own.
Result<napi_value> api_protocol_instance(napi::CallInfo<1>& call, JsApiProtocol value,
                                         std::string_view static_name) {
  // Only the failure matters here: a `this` that does not pass the check ends the call before an
  // instance is made. The checked receiver is not used further.
  VORNEK_TRY_VALUE(receiver,
                   napi::check_factory_receiver(call.env, call.this_value, JsApiProtocol::kJsName));
  return napi::factory_instance(call, std::move(value), static_name);
}

Result<napi_value> api_protocol_openai(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  // The argument is converted first, so a bad configuration is reported before the receiver is
  // looked at.
  VORNEK_TRY_VALUE(config, types::JsOpenAiCompatConfig::from_napi_value(env, call->args[0]));
  auto openai = std::make_shared<const llm::OpenAiCompatConfig>(std::move(*config).into_config());
  return api_protocol_instance(*call, JsApiProtocol{std::move(openai)}, "openai");
}

Result<napi_value> api_protocol_custom(napi_env env, napi_callback_info info) {
  // One argument slot is read because the shared helper takes a CallInfo<1>; the argument itself
  // is ignored.
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  return api_protocol_instance(*call, JsApiProtocol{nullptr}, "custom");
}

Result<napi_value> api_protocol_kind(napi_env env, const JsApiProtocol& self) {
  // The kind is derived from the pointer and not stored, so it cannot disagree with what `config`
  // answers.
  return napi::to_napi(env, std::string_view(self.openai ? "openai" : "custom"));
}

// A new object on every read.
Result<napi_value> api_protocol_config(napi_env env, const JsApiProtocol& self) {
  // Kind "custom" has no configuration and answers null here, not an empty object.
  if (!self.openai) return napi::Object::get_null(env);
  return types::openai_compat_config_to_js_object(env, *self.openai);
}

}  // namespace

void register_api_protocol_class() {
  constexpr auto id = napi::class_id_of<JsApiProtocol>();
  constexpr auto kName = JsApiProtocol::kJsName;
  using types::member_callback;
  napi::declare_class(id, kName);
  napi::ClassBlock(id, kName)
      .getter("config", member_callback<JsApiProtocol, api_protocol_config>)
      .static_method("custom", napi::js_callback<api_protocol_custom>)
      .getter("kind", member_callback<JsApiProtocol, api_protocol_kind>)
      .static_method("openai", napi::js_callback<api_protocol_openai>)
      .commit();
}

}  // namespace vornek::node::providers
