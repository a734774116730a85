/*
 * Lets JavaScript start OTLP export from an options object. Two registration functions each give
 * the module a callback that builds one exported value: the function `initOtlp` and the
 * enumeration object `OtlpProtocol`. A call to `initOtlp` copies its options into a native config,
 * hands that to the telemetry library and returns undefined; a failure at either step comes back
 * as an error instead.
 */
#include "node/telemetry/otlp.hpp"

#include <fmt/format.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/try.hpp"
#include "napi/callback.hpp"
#include "napi/module_register.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/object.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/string_enum.hpp"
#include "telemetry/otlp.hpp"

namespace vornek::napi {
// Must stand ahead of the first conversion that uses this enumeration: C++ does not allow a
// specialization after the template was implicitly instantiated.
template <>
struct StringEnum<telemetry::OtlpProtocol> {
  static constexpr std::string_view kName = "JsOtlpProtocol";
  static constexpr std::array<std::pair<std::string_view, telemetry::OtlpProtocol>, 2> kVariants{
      {{"Grpc", telemetry::OtlpProtocol::Grpc},
       {"HttpProto", telemetry::OtlpProtocol::HttpProto}}};
};
}  // namespace vornek::napi

namespace vornek::node::telemetry_area {
namespace {

using napi::Result;

// The options are read in a fixed order and the first failure stops the reading: no exporter
// is touched unless every property converted.
Result<telemetry::OtlpConfig> read_otlp_config(napi_env env, napi_value options) {
  napi::FieldReader read(env, options, "JsOtlpConfig");
  VORNEK_TRY_VALUE(endpoint, read.required<std::string>("endpoint"));
  VORNEK_TRY_VALUE(service_name, read.required<std::string>("serviceName"));
  VORNEK_TRY_VALUE(protocol, read.optional<telemetry::OtlpProtocol>("protocol"));
  // Accepted and checked, but the pipeline has no place for it.
  VORNEK_TRY_VALUE(service_version, read.optional<std::string>("serviceVersion"));
  VORNEK_TRY_VALUE(headers, read.optional<napi::StringMap>("headers"));
  telemetry::OtlpConfig config;
  config.endpoint = std::move(*endpoint);
  config.service_name = std::move(*service_name);
  // Options without `protocol` select HttpProto, so Grpc has to be asked for by name.
  config.protocol = protocol->value_or(telemetry::OtlpProtocol::HttpProto);
  // Without the option `config.headers` is left as constructed; an empty map still sets it.
  if (*headers) config.headers.emplace((*headers)->begin(), (*headers)->end());
  return config;
}

Result<napi_value> init_otlp_call(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(config, read_otlp_config(env, call->args[0]));
  auto started = telemetry::init_otlp(std::move(*config));
  if (!started)
    return std::unexpected(napi::Error(napi::Status::GenericFailure, started.error().message()));
  return napi::get_undefined(env);
}

napi_value js_init_otlp(napi_env env, napi_callback_info info) noexcept {
  return napi::js_callback<init_otlp_call>(env, info);
}

}  // namespace

void register_init_otlp() {
  // The return type is spelled out because the error and success branches return different types.
  napi::register_module_export(std::nullopt, "initOtlp", [](napi_env env) -> Result<napi_value> {
    napi_value function = nullptr;
    // 8 is the length of "initOtlp" in bytes and must change with the name.
    napi_status status = napi::sys::napi_create_function(env, "initOtlp", 8, js_init_otlp,
                                                         nullptr, &function);
    if (status != napi_ok)
      return std::unexpected(napi::napi_failure(status, "Failed to register function `init_otlp`"));
    return function;
  });
}

void register_otlp_protocol() {
  napi::register_module_export(std::nullopt, "OtlpProtocol", [](napi_env env) {
    return napi::enumeration_object<telemetry::OtlpProtocol>(env);
  });
}

}  // namespace vornek::node::telemetry_area
