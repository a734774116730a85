#include "node/telemetry/tracing_model.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "common/try.hpp"
#include "llm/traced_model.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "node/providers/model.hpp"

namespace vornek::node::telemetry_area {
// Named rather than anonymous: the surface is a unity build and these names are common.
namespace tracing_model_js {

using napi::Result;
using providers::JsModel;

// The new `Model` around `source`'s provider. The source is left as it is and both share the
// provider; an in-process model's handle is shared too, so load and unload still reach it.
Result<napi_value> traced_model_instance(napi_env env, const JsModel& source,
                                         std::string provider_name, bool capture_messages,
                                         std::string_view member) {
  if (!source.provider) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure,
                    std::string(member) + "() is not supported on subclassed Model instances"));
  }
  auto traced =
      llm::TracedModel::create(source.provider, std::move(provider_name), capture_messages);
  return napi::instance_from_native(env,
                                    JsModel{std::nullopt, std::move(traced), source.local_model});
}

// model.withTracing(providerName, captureMessages?): undefined and null mean no capture.
Result<napi_value> model_with_tracing(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsModel>(env, call->this_value));
  VORNEK_TRY_VALUE(provider_name, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(capture, napi::from_napi<std::optional<bool>>(env, call->args[1]));
  return traced_model_instance(env, **self, std::move(*provider_name), capture->value_or(false),
                               "withTracing");
}

// model.withTracingConfig(providerName, {captureMessages?}): only undefined means no capture;
// null is not a boolean and is refused like any other value.
Result<napi_value> model_with_tracing_config(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsModel>(env, call->this_value));
  VORNEK_TRY_VALUE(provider_name, napi::from_napi<std::string>(env, call->args[0]));
  napi::FieldReader config(env, call->args[1], "JsTracingConfig");
  VORNEK_TRY_VALUE(capture, config.optional<bool>("captureMessages"));
  return traced_model_instance(env, **self, std::move(*provider_name), capture->value_or(false),
                               "withTracingConfig");
}

}  // namespace tracing_model_js

void register_model_tracing_members() {
  using namespace tracing_model_js;
  napi::ClassBlock(napi::class_id_of<JsModel>(), JsModel::kJsName)
      .method("withTracing", napi::js_callback<model_with_tracing>)
      .method("withTracingConfig", napi::js_callback<model_with_tracing_config>)
      .commit();
}

}  // namespace vornek::node::telemetry_area
