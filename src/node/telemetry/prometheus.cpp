// initPrometheus: starts the Prometheus endpoint on every IPv4 interface at the given port.

#include "node/telemetry/prometheus.hpp"

#include "napi/callback.hpp"
#include "napi/module_register.hpp"
#include "napi/values/primitives.hpp"
#include "telemetry/prometheus_exporter.hpp"

namespace vornek::node::telemetry_area {
namespace {

// Scrapers reach the endpoint from other hosts, hence every IPv4 interface.
napi::Result<napi_value> js_init_prometheus(napi_env env, napi_callback_info info) {
  auto call = napi::read_call_info<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // A port beyond 16 bits fails here, before anything starts.
  auto port = napi::from_napi<std::uint16_t>(env, call->args[0]);
  if (!port) return std::unexpected(std::move(port.error()));
  auto started = telemetry::init_prometheus(*port);
  if (!started)
    return std::unexpected(napi::Error(napi::Status::GenericFailure, started.error().message()));
  return napi::get_undefined(env);
}

}  // namespace

void register_init_prometheus() {
  napi::register_function_export("initPrometheus", napi::js_callback<js_init_prometheus>);
}

}  // namespace vornek::node::telemetry_area
