#pragma once
// The fields in wire order of the control-plane records (records.hpp) and of the assignment with
// what it holds (assignment.hpp): the one list from which their compact form is both written and
// read (codec/compact_record.hpp). The record sources, the session frames that carry these
// records and the reader's tests, which charge these maps and sets, include it.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/compact_record.hpp"
#include "controlplane/assignment.hpp"
#include "controlplane/records.hpp"

namespace vornek::controlplane {

// ---- what the records hold -------------------------------------------------------------------

VORNEK_COMPACT_FIELDS(ResourceHintWire, r.vram_mb, r.cpu_cores, r.expected_seconds)
VORNEK_COMPACT_FIELDS(WorkerCapability, r.kind, r.version)
VORNEK_COMPACT_FIELDS(WorkerLoadWire, r.headroom, r.reserved_set, r.vram_reserved_mb,
                      r.reserved_total)

VORNEK_COMPACT_FIELDS(AdmissionFixed, r.max_in_flight)
VORNEK_COMPACT_FIELDS(AdmissionVramBudget, r.total_mb)
VORNEK_COMPACT_FIELDS(AdmissionReactive)
constexpr std::string_view codec_compact_sum(std::type_identity<AdmissionMode>) {
  return "AdmissionMode";
}

inline constexpr std::array<std::string_view, 5> kRunStatusNames = {
    "Pending", "Running", "Completed", "Failed", "Cancelled"};
constexpr codec::CompactEnum codec_compact_enum(std::type_identity<RunStatus>) {
  return {"RunStatus", kRunStatusNames.size()};
}

inline constexpr std::array<std::string_view, 2> kTolerationEffectNames = {"NoSchedule",
                                                                           "PreferNoSchedule"};
constexpr codec::CompactEnum codec_compact_enum(std::type_identity<TolerationEffect>) {
  return {"TolerationEffect", kTolerationEffectNames.size()};
}

// ---- the records -----------------------------------------------------------------------------

// A JSON text marked byte_text travels as a byte string and reads without the UTF-8 check (the
// JSON reader judges it); the submitted input is a string, which must be UTF-8.
VORNEK_COMPACT_FIELDS(SubmitWorkflowRequest, r.envelope_version, r.workflow_name,
                      r.workflow_version, r.input_json, r.required_tags, r.idempotency_key,
                      r.deadline_ms, r.wait_for_worker, r.resource_hint, r.trailing_text)
VORNEK_COMPACT_FIELDS(RunIdRequest, r.envelope_version, r.run_id)
VORNEK_COMPACT_FIELDS(ListWorkersRequest, r.envelope_version)
VORNEK_COMPACT_FIELDS(SubscribeAllRequest, r.envelope_version, r.required_tags)
VORNEK_COMPACT_FIELDS(DrainWorkerRequest, r.envelope_version, r.node_id, r.immediate)
VORNEK_COMPACT_FIELDS(RespondToInputRequest, r.envelope_version, r.run_id, r.request_id,
                      codec::byte_text(r.response_json))
VORNEK_COMPACT_FIELDS(RunInfoWire, r.envelope_version, r.run_id, r.status, r.started_at_ms,
                      r.last_event_at_ms, r.assigned_to, r.completed_at_ms,
                      codec::byte_text(r.output_json), r.error, r.trailing_text)
VORNEK_COMPACT_FIELDS(WorkerInfoWire, r.envelope_version, r.node_id, r.capabilities, r.tags,
                      r.admission, r.in_flight, r.load, r.connected_at_ms, r.trailing_text)
VORNEK_COMPACT_FIELDS(ListWorkersResponse, r.envelope_version, r.workers)
VORNEK_COMPACT_FIELDS(RunEventWire, r.envelope_version, r.run_id, r.event_type,
                      codec::byte_text(r.data_json), r.timestamp_ms)

// ---- the assignment --------------------------------------------------------------------------

VORNEK_COMPACT_FIELDS(NodeSelectorWire, r.required, r.forbidden, r.preferred)
VORNEK_COMPACT_FIELDS(TolerationSpecWire, r.key, r.value, r.effect)
VORNEK_COMPACT_FIELDS(Assignment, r.envelope_version, r.run_id, r.parent_run_id, r.workflow_name,
                      r.workflow_version, r.input_json, r.deadline_ms, r.attempt, r.resource_hint,
                      r.priority, r.selector, r.tolerations)
VORNEK_COMPACT_FIELDS(Offer, r.envelope_version, r.assignment)

// ---- named readers of the shared records, as the reader's tests charge them ---------------------

namespace wire {

inline codec::CompactRead<WorkerCapability> read_capability(codec::CompactReader& r) {
  return codec::decode_compact<WorkerCapability>(r);
}
inline codec::CompactRead<std::map<std::string, std::string>> read_text_map(
    codec::CompactReader& r) {
  return codec::decode_compact<std::map<std::string, std::string>>(r);
}
inline codec::CompactRead<std::set<std::string>> read_text_set(codec::CompactReader& r) {
  return codec::decode_compact<std::set<std::string>>(r);
}

}  // namespace wire

}  // namespace vornek::controlplane
