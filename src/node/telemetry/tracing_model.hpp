#pragma once
// The tracing members of `Model`: `withTracing` and `withTracingConfig` return a new `Model`
// whose every completion and stream opens a span of its own around the same shared provider.

namespace vornek::node::telemetry_area {

//! Commits the member block of `Model` with `withTracing` and `withTracingConfig`; the class
//! itself and its other members are the model facade's.
void register_model_tracing_members();

}  // namespace vornek::node::telemetry_area
