#pragma once
// The export initPrometheus of the telemetry area.

namespace vornek::node::telemetry_area {

//! Registers the export `initPrometheus`.
void register_init_prometheus();

}  // namespace vornek::node::telemetry_area
