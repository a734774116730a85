#include "controlplane/records.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "codec/compact_writer.hpp"
#include "common/try.hpp"
#include "controlplane/wire_fields.hpp"

namespace vornek::controlplane {

namespace {

using codec::CompactError;
using codec::CompactRead;
using codec::CompactReader;
using codec::CompactWriter;

constexpr std::array<std::string_view, 5> kRunStatusNames = {"Pending", "Running", "Completed",
                                                             "Failed", "Cancelled"};

void write_tags(CompactWriter& w, const std::vector<std::string>& tags) {
  w.count(tags.size());
  for (const auto& tag : tags) w.string(tag);
}

void write_run_info(CompactWriter& w, const RunInfoWire& r) {
  w.varint(r.envelope_version);
  w.uuid(r.run_id);
  w.varint(static_cast<std::uint8_t>(r.status));
  w.varint(r.started_at_ms);
  w.option(r.last_event_at_ms, wire::write_u64);
  w.option(r.assigned_to, wire::write_text);
  w.option(r.completed_at_ms, wire::write_u64);
  w.string(r.output_json);
  w.option(r.error, wire::write_text);
  w.string(r.trailing_text);
}

CompactRead<RunInfoWire> read_run_info(CompactReader& r) {
  RunInfoWire out;
  VORNEK_TRY_ASSIGN(out.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(out.run_id, r.uuid());
  VORNEK_TRY_VALUE(status, r.varint32());
  if (*status >= kRunStatusNames.size())
    return std::unexpected(CompactError::unknown_variant(*status, "RunStatus"));
  out.status = static_cast<RunStatus>(*status);
  VORNEK_TRY_ASSIGN(out.started_at_ms, r.varint64());
  VORNEK_TRY_ASSIGN(out.last_event_at_ms, r.option<std::uint64_t>(wire::read_u64));
  VORNEK_TRY_ASSIGN(out.assigned_to, r.option<std::string>(wire::read_text));
  VORNEK_TRY_ASSIGN(out.completed_at_ms, r.option<std::uint64_t>(wire::read_u64));
  VORNEK_TRY_ASSIGN(out.output_json, wire::read_byte_text(r));
  VORNEK_TRY_ASSIGN(out.error, r.option<std::string>(wire::read_text));
  VORNEK_TRY_ASSIGN(out.trailing_text, r.string());
  return out;
}

void write_worker(CompactWriter& w, const WorkerInfoWire& r) {
  w.varint(r.envelope_version);
  w.string(r.node_id);
  wire::write_capabilities(w, r.capabilities);
  wire::write_text_map(w, r.tags);
  wire::write_admission(w, r.admission);
  w.varint(r.in_flight);
  w.option(r.load, wire::write_load);
  w.varint(r.connected_at_ms);
  w.string(r.trailing_text);
}

CompactRead<WorkerInfoWire> read_worker_info(CompactReader& r) {
  WorkerInfoWire out;
  VORNEK_TRY_ASSIGN(out.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(out.node_id, r.string());
  VORNEK_TRY_ASSIGN(out.capabilities, r.list<WorkerCapability>(wire::read_capability));
  VORNEK_TRY_ASSIGN(out.tags, wire::read_text_map(r));
  VORNEK_TRY_ASSIGN(out.admission, wire::read_admission(r));
  VORNEK_TRY_ASSIGN(out.in_flight, r.varint32());
  VORNEK_TRY_ASSIGN(out.load, r.option<WorkerLoadWire>(wire::read_load));
  VORNEK_TRY_ASSIGN(out.connected_at_ms, r.varint64());
  VORNEK_TRY_ASSIGN(out.trailing_text, r.string());
  return out;
}

}  // namespace

std::string_view run_status_name(RunStatus status) {
  return kRunStatusNames[static_cast<std::size_t>(status)];
}

std::vector<std::uint8_t> to_compact(const SubmitWorkflowRequest& r) {
  CompactWriter w(32 + r.workflow_name.size() + r.input_json.size());
  w.varint(r.envelope_version);
  w.string(r.workflow_name);
  w.option(r.workflow_version, wire::write_u32);
  w.string(r.input_json);
  write_tags(w, r.required_tags);
  w.option(r.idempotency_key, wire::write_text);
  w.option(r.deadline_ms, wire::write_u64);
  w.boolean(r.wait_for_worker);
  w.option(r.resource_hint, wire::write_resource_hint);
  w.option(r.trailing_text, wire::write_text);
  return std::move(w).take();
}

std::vector<std::uint8_t> to_compact(const RunIdRequest& r) {
  CompactWriter w(18);
  w.varint(r.envelope_version);
  w.uuid(r.run_id);
  return std::move(w).take();
}

std::vector<std::uint8_t> to_compact(const ListWorkersRequest& r) {
  CompactWriter w(1);
  w.varint(r.envelope_version);
  return std::move(w).take();
}

std::vector<std::uint8_t> to_compact(const SubscribeAllRequest& r) {
  CompactWriter w;
  w.varint(r.envelope_version);
  write_tags(w, r.required_tags);
  return std::move(w).take();
}

std::vector<std::uint8_t> to_compact(const DrainWorkerRequest& r) {
  CompactWriter w;
  w.varint(r.envelope_version);
  w.string(r.node_id);
  w.boolean(r.immediate);
  return std::move(w).take();
}

std::vector<std::uint8_t> to_compact(const RespondToInputRequest& r) {
  CompactWriter w(40 + r.request_id.size() + r.response_json.size());
  w.varint(r.envelope_version);
  w.uuid(r.run_id);
  w.string(r.request_id);
  w.string(r.response_json);
  return std::move(w).take();
}

std::vector<std::uint8_t> to_compact(const RunInfoWire& r) {
  CompactWriter w(48 + r.output_json.size());
  write_run_info(w, r);
  return std::move(w).take();
}

std::vector<std::uint8_t> to_compact(const ListWorkersResponse& r) {
  CompactWriter w;
  w.varint(r.envelope_version);
  w.count(r.workers.size());
  for (const auto& worker : r.workers) write_worker(w, worker);
  return std::move(w).take();
}

std::vector<std::uint8_t> to_compact(const RunEventWire& r) {
  CompactWriter w(40 + r.event_type.size() + r.data_json.size());
  w.varint(r.envelope_version);
  w.uuid(r.run_id);
  w.string(r.event_type);
  w.string(r.data_json);
  w.varint(r.timestamp_ms);
  return std::move(w).take();
}

template <>
CompactRead<SubmitWorkflowRequest> from_compact(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  SubmitWorkflowRequest out;
  VORNEK_TRY_ASSIGN(out.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(out.workflow_name, r.string());
  VORNEK_TRY_ASSIGN(out.workflow_version, r.option<std::uint32_t>(wire::read_u32));
  VORNEK_TRY_ASSIGN(out.input_json, r.string());
  VORNEK_TRY_ASSIGN(out.required_tags, r.list<std::string>(wire::read_text));
  VORNEK_TRY_ASSIGN(out.idempotency_key, r.option<std::string>(wire::read_text));
  VORNEK_TRY_ASSIGN(out.deadline_ms, r.option<std::uint64_t>(wire::read_u64));
  VORNEK_TRY_ASSIGN(out.wait_for_worker, r.boolean());
  VORNEK_TRY_ASSIGN(out.resource_hint, r.option<ResourceHintWire>(wire::read_resource_hint));
  VORNEK_TRY_ASSIGN(out.trailing_text, r.option<std::string>(wire::read_text));
  return out;
}

template <>
CompactRead<RunIdRequest> from_compact(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  RunIdRequest out;
  VORNEK_TRY_ASSIGN(out.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(out.run_id, r.uuid());
  return out;
}

template <>
CompactRead<ListWorkersRequest> from_compact(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  ListWorkersRequest out;
  VORNEK_TRY_ASSIGN(out.envelope_version, r.varint32());
  return out;
}

template <>
CompactRead<SubscribeAllRequest> from_compact(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  SubscribeAllRequest out;
  VORNEK_TRY_ASSIGN(out.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(out.required_tags, r.list<std::string>(wire::read_text));
  return out;
}

template <>
CompactRead<DrainWorkerRequest> from_compact(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  DrainWorkerRequest out;
  VORNEK_TRY_ASSIGN(out.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(out.node_id, r.string());
  VORNEK_TRY_ASSIGN(out.immediate, r.boolean());
  return out;
}

template <>
CompactRead<RespondToInputRequest> from_compact(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  RespondToInputRequest out;
  VORNEK_TRY_ASSIGN(out.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(out.run_id, r.uuid());
  VORNEK_TRY_ASSIGN(out.request_id, r.string());
  VORNEK_TRY_ASSIGN(out.response_json, wire::read_byte_text(r));
  return out;
}

template <>
CompactRead<RunInfoWire> from_compact(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  return read_run_info(r);
}

template <>
CompactRead<ListWorkersResponse> from_compact(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  ListWorkersResponse out;
  VORNEK_TRY_ASSIGN(out.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(out.workers, r.list<WorkerInfoWire>(read_worker_info));
  return out;
}

template <>
CompactRead<RunEventWire> from_compact(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  RunEventWire out;
  VORNEK_TRY_ASSIGN(out.envelope_version, r.varint32());
  VORNEK_TRY_ASSIGN(out.run_id, r.uuid());
  VORNEK_TRY_ASSIGN(out.event_type, r.string());
  VORNEK_TRY_ASSIGN(out.data_json, wire::read_byte_text(r));
  VORNEK_TRY_ASSIGN(out.timestamp_ms, r.varint64());
  return out;
}

}  // namespace vornek::controlplane
