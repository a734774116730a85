#include "node/areas.hpp"
#include "node/telemetry/langfuse.hpp"

namespace vornek::node::telemetry_area {

// The area's load sequence. Before Langfuse come, in this order, the Prometheus start-up, the
// tracing members of `Model`, the OTLP start-up and its protocol enumeration, and the workflow
// history classes with their enumerations.
void register_telemetry_area() {
  register_langfuse();
}

}  // namespace vornek::node::telemetry_area
