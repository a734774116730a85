#pragma once
// The bridge from our spans and events to OTLP spans: the layer that init_otlp puts into the
// exporter slot, and the pipeline (sampler, limits, batch processor) it feeds.
#include <cstddef>
#include <memory>

#include "telemetry/batch_span_processor.hpp"
#include "telemetry/layer.hpp"
#include "telemetry/otlp_settings.hpp"

namespace vornek::telemetry {

//! One trace pipeline. Shared by its layer and the process-wide registration of the current
//! pipeline; when both let go, its processor's worker sends what it holds and ends.
struct OtlpPipeline {
  OtlpPipeline(std::unique_ptr<OtlpSpanSink> sink, const OtlpSettings& settings);
  BatchSpanProcessor processor;
  OtlpSampler sampler;
  std::size_t attribute_count_limit;
  std::size_t event_count_limit;
  std::size_t event_attribute_count_limit;
};

//! Each admitted span becomes an OTLP span of the tracer "vornek": fields as attributes, plus
//! the source location, the creating thread, the target, and at close busy_ns and idle_ns; the
//! events inside a span become its span events. The names "otel.name", "otel.kind",
//! "otel.status_code" and "otel.status_description" set the name, kind and status instead.
//!
//! The layer is a span journal (span_journal.hpp) in front of that bridge: the instrumented
//! threads only write their notifications down, the bridge runs on the journal's thread, and the
//! processor's worker replays the journal before each scheduled export. Spans that a full
//! journal cost count as spans that the processor's queue refused.
std::unique_ptr<Layer> make_otlp_layer(std::shared_ptr<OtlpPipeline> pipeline);

}  // namespace vornek::telemetry
