#include "node/areas.hpp"
#include "node/telemetry/history.hpp"
#include "node/telemetry/langfuse.hpp"
#include "node/telemetry/otlp.hpp"
#include "node/telemetry/prometheus.hpp"
#include "node/telemetry/tracing_model.hpp"

namespace vornek::node::telemetry_area {

// The telemetry area in its load order: the start-up functions and their records, each where
// the module's export order puts it. The tracing members of `Model` come between the Prometheus
// and OTLP start-ups, and the workflow history classes before `LangfuseConfig`, with their areas.
void register_telemetry_area() {
  register_init_prometheus();
  register_model_tracing_members();
  register_init_otlp();
  register_otlp_protocol();
  register_workflow_history();
  register_langfuse();
}

}  // namespace vornek::node::telemetry_area
