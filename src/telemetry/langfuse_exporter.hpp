#pragma once
// The Langfuse exporter's layer: turns the module's own spans into Langfuse ingestion events as
// they close. A workflow or pipeline run becomes a trace ("trace-create"), a step or stage a
// span observation ("span-create"), a model call a generation ("generation-create"); other spans
// send nothing but still pass their trace on to their children.
//
// The layer only builds events and hands them to the flush task (langfuse.hpp) over a channel
// with a capacity, without waiting: a span never waits on the network, and when the service is
// slow or gone the queue stops growing at its capacity and further events are counted as
// dropped instead.
//
// Events are JSON objects whose members come in ascending order of their names (JsonValue
// objects are ordered maps): an envelope reads "body", "id", "timestamp", "type".

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/fwd.hpp"
#include "runtime/channel.hpp"
#include "telemetry/layer.hpp"

namespace vornek::telemetry {

//! A closed span as the event builders take it.
struct LangfuseSpanData {
  std::string name;                                  //!< the span's name
  std::optional<std::string> trace_id;               //!< the Langfuse trace it belongs to
  std::optional<std::string> parent_observation_id;  //!< the observation it hangs under
  //! Every field value recorded on the span, plus "_langfuse_id", the span's own Langfuse id.
  codec::JsonValue::object_t fields;
};

//! The exporter's time text: RFC 3339 in UTC with milliseconds, "2024-05-01T12:00:00.042Z" (the
//! fraction cut, not rounded).
std::string langfuse_time_text(std::chrono::system_clock::time_point time);

//! Where the layer's events go: the flush task's queue, and the count of events it refused.
struct LangfuseEventQueue {
  runtime::UnboundedSender<codec::JsonValue> sender;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
};

class LangfuseExporter final : public Layer {
 public:
  explicit LangfuseExporter(LangfuseEventQueue queue);

  //! Assigns the span its Langfuse ids (its own, its trace's, its parent observation's) and
  //! notes its start time.
  void on_new_span(const NewSpan& span, SpanId id, const Context& context) override;
  //! Builds the span's event, if its name maps to one, and queues it.
  void on_close(SpanId id, const Context& context) override;

  // The event builders; the time texts are langfuse_time_text's.
  static codec::JsonValue trace_event(const LangfuseSpanData& span, std::string_view start);
  static codec::JsonValue span_event(const LangfuseSpanData& span, std::string_view start,
                                     std::string_view end);
  static codec::JsonValue generation_event(const LangfuseSpanData& span, std::string_view start,
                                           std::string_view end);

 private:
  LangfuseEventQueue queue_;
};

}  // namespace vornek::telemetry
