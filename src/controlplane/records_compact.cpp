/*
 * Turns the control-plane records into compact bytes and back. Both directions take their layout
 * from the field lists in wire_fields.hpp, so a layout change belongs there; the writers here add
 * at most a starting capacity.
 */
#include "controlplane/records.hpp"

#include "controlplane/wire_fields.hpp"

namespace vornek::controlplane {

// The status indexes the name table without a bounds check, so it must be one of the five
// enumerators, and the table must keep their order: Failed is 3 and yields the fourth name.
std::string_view run_status_name(RunStatus status) {
  return kRunStatusNames[static_cast<std::size_t>(status)];
}

// The starting capacities leave room for the texts the records carry.
std::vector<std::uint8_t> to_compact(const SubmitWorkflowRequest& r) {
  // A 3-byte name with a 100-byte input starts at 135 bytes.
  return codec::encode_compact(r, 32 + r.workflow_name.size() + r.input_json.size());
}

std::vector<std::uint8_t> to_compact(const RunIdRequest& r) {
  return codec::encode_compact(r, 18);
}

std::vector<std::uint8_t> to_compact(const ListWorkersRequest& r) {
  return codec::encode_compact(r, 1);
}

std::vector<std::uint8_t> to_compact(const SubscribeAllRequest& r) {
  return codec::encode_compact(r);
}

std::vector<std::uint8_t> to_compact(const DrainWorkerRequest& r) {
  return codec::encode_compact(r);
}

std::vector<std::uint8_t> to_compact(const RespondToInputRequest& r) {
  return codec::encode_compact(r, 40 + r.request_id.size() + r.response_json.size());
}

std::vector<std::uint8_t> to_compact(const RunInfoWire& r) {
  return codec::encode_compact(r, 48 + r.output_json.size());
}

std::vector<std::uint8_t> to_compact(const ListWorkersResponse& r) {
  return codec::encode_compact(r);
}

std::vector<std::uint8_t> to_compact(const RunEventWire& r) {
  return codec::encode_compact(r, 40 + r.event_type.size() + r.data_json.size());
}

template <class Record>
codec::CompactRead<Record> from_compact(std::span<const std::uint8_t> bytes) {
  return codec::decode_compact<Record>(bytes);
}

// The body of from_compact is visible only in this source, so a record that callers read needs its
// own line here or they fail to link.
#define VORNEK_FROM_COMPACT(Record) \
  template codec::CompactRead<Record> from_compact(std::span<const std::uint8_t>);
VORNEK_FROM_COMPACT(SubmitWorkflowRequest)
VORNEK_FROM_COMPACT(RunIdRequest)
VORNEK_FROM_COMPACT(ListWorkersRequest)
VORNEK_FROM_COMPACT(SubscribeAllRequest)
VORNEK_FROM_COMPACT(DrainWorkerRequest)
VORNEK_FROM_COMPACT(RespondToInputRequest)
VORNEK_FROM_COMPACT(RunInfoWire)
VORNEK_FROM_COMPACT(ListWorkersResponse)
VORNEK_FROM_COMPACT(RunEventWire)
#undef VORNEK_FROM_COMPACT

}  // namespace vornek::controlplane
