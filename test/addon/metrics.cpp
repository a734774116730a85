// An export that feeds the Prometheus recorder, which the module itself never does: the tests
// then see a metric family in the served exposition.
#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <string>

#include "napi/module_register.hpp"
#include "napi/values/primitives.hpp"
#include "telemetry/prometheus_exporter.hpp"
#include "test_support.hpp"

namespace vornek::test {

namespace {

// addTestMetric(labelText): increments the counter "vornek_test_events_total" with the label
// text="labelText"; false while no recorder is installed.
Result<napi_value> js_add_test_metric(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto label = napi::from_napi<std::string>(env, call->args[0]);
  if (!label) return std::unexpected(std::move(label.error()));
  auto registry = telemetry::prometheus_recorder();
  if (!registry) return napi::to_napi(env, false);
  auto& family = prometheus::BuildCounter()
                     .Name("vornek_test_events_total")
                     .Help("Events counted by the test addon.")
                     .Register(*registry);
  family.Add({{"text", *label}}).Increment();
  return napi::to_napi(env, true);
}

}  // namespace

void register_metrics_exports() {
  napi::register_function_export("addTestMetric", napi::js_callback<js_add_test_metric>);
}

}  // namespace vornek::test
