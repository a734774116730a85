// The telemetry area's load-time registration: its exports and classes, in the order
// JavaScript sees them. Each exporter's part registers itself from here.

#include "node/areas.hpp"
#include "node/telemetry/otlp.hpp"

namespace vornek::node::telemetry_area {

void register_telemetry_area() {
  register_init_otlp();
  register_otlp_protocol();
}

}  // namespace vornek::node::telemetry_area
