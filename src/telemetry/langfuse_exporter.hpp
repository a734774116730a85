#pragma once
// The Langfuse exporter's layer: turns the module's own spans into Langfuse ingestion events as
// they close. A workflow or pipeline run becomes a trace ("trace-create"), a step or stage a
// span observation ("span-create"), a model call a generation ("generation-create"); other spans
// send nothing but still pass their trace on to their children.
//
// The layer only copies a closing span's record (its name, ids, recorded fields and times) and
// hands it to the flush task (langfuse.hpp) over a channel with a capacity, without waiting; the
// flush task maps it to its event. It never waits on the network, builds no event, and when the
// service is slow or gone the queue stops growing at its capacity and further spans are counted
// as dropped instead. start_langfuse puts it behind a span journal (span_journal.hpp), so that
// the path of the run that makes a span only writes the span's notifications down: the layer
// itself runs on the journal's thread.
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
#include <vector>

#include "codec/fwd.hpp"
#include "runtime/channel.hpp"
#include "telemetry/layer.hpp"
#include "telemetry/recorded_field.hpp"

namespace vornek::telemetry {

//! A closed span as the event builders take it.
struct LangfuseSpanData {
  std::string name;                                  //!< the span's name
  std::optional<std::string> trace_id;               //!< the Langfuse trace it belongs to
  std::optional<std::string> parent_observation_id;  //!< the observation it hangs under
  //! Every field value recorded on the span, plus "_langfuse_id", the span's own Langfuse id.
  codec::JsonValue::object_t fields;
};

//! The event a span becomes.
enum class LangfuseEventKind { Trace, Span, Generation };

//! The event that a span of this name becomes; none for the spans that only pass their trace on.
std::optional<LangfuseEventKind> langfuse_event_kind(std::string_view span_name);

//! A closed span on its way to the flush task: its record as the registry held it, which the
//! flush task maps to a LangfuseSpanData and then to its event.
struct LangfuseClosedSpan {
  LangfuseEventKind kind = LangfuseEventKind::Span;
  std::string name;
  std::string id;  //!< the span's own Langfuse id
  std::optional<std::string> trace_id;
  std::optional<std::string> parent_observation_id;
  std::vector<RecordedField> fields;  //!< in the order recorded; the last value of a name counts
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
};

//! The exporter's time text: RFC 3339 in UTC with milliseconds, "2024-05-01T12:00:00.042Z" (the
//! fraction cut, not rounded).
std::string langfuse_time_text(std::chrono::system_clock::time_point time);

//! The ingestion event of a closed span: LangfuseExporter's trace_event, span_event or
//! generation_event by its kind.
codec::JsonValue langfuse_event(LangfuseClosedSpan closed);
//! Appends the JSON text of that event, as codec::append_json writes langfuse_event(closed)
//! (another envelope id aside), without making the JSON value.
void append_langfuse_event(std::string& out, const LangfuseClosedSpan& closed);

//! Where the layer's spans go: the flush task's queue, and the count of spans it refused.
struct LangfuseEventQueue {
  runtime::UnboundedSender<LangfuseClosedSpan> sender;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped;
};

class LangfuseExporter final : public Layer {
 public:
  explicit LangfuseExporter(LangfuseEventQueue queue);

  //! Assigns the span its Langfuse ids (its own, its trace's, its parent observation's) and
  //! notes its start time.
  void on_new_span(const NewSpan& span, SpanId id, const Context& context) override;
  //! Queues the span's record, if its name maps to an event.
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
