#include "peer/records_compact.hpp"

#include "codec/compact_record.hpp"

// The byte strings of the LLM area are their bytes alone; the peer records hold one in an
// option, so their compact form is stated here, once in the engine.
namespace vornek::llm {

VORNEK_COMPACT_FIELDS(ByteString, r.bytes)

}  // namespace vornek::llm

namespace vornek::core {

VORNEK_COMPACT_FIELDS(RemoteRefDescriptor, r.origin_node_id, r.type_tag, r.created_at_epoch_ms)

}  // namespace vornek::core

namespace vornek::peer {

// The run's input travels as bytes: whether they are JSON (and so UTF-8) is the server's
// question, asked after the steps are checked.
VORNEK_COMPACT_FIELDS(SubWorkflowRequest, r.envelope_version, r.workflow_name, r.step_ids,
                      codec::byte_text(r.input_json), r.timeout_secs)
VORNEK_COMPACT_FIELDS(SubWorkflowResponse, r.envelope_version, r.state_json, r.result_json,
                      r.remote_refs, r.error)
VORNEK_COMPACT_FIELDS(DerefRequest, r.envelope_version, r.ref_uuid)
VORNEK_COMPACT_FIELDS(ReleaseRequest, r.envelope_version, r.ref_uuid)
VORNEK_COMPACT_FIELDS(DerefResponse, r.envelope_version, r.payload)
VORNEK_COMPACT_FIELDS(ReleaseResponse, r.envelope_version, r.released)

std::vector<std::uint8_t> to_compact(const SubWorkflowRequest& record) {
  return codec::encode_compact(record, 32 + record.workflow_name.size() + record.input_json.size());
}

std::vector<std::uint8_t> to_compact(const SubWorkflowResponse& record) {
  return codec::encode_compact(record);
}

std::vector<std::uint8_t> to_compact(const DerefRequest& record) {
  return codec::encode_compact(record, 18);
}

std::vector<std::uint8_t> to_compact(const ReleaseRequest& record) {
  return codec::encode_compact(record, 18);
}

std::vector<std::uint8_t> to_compact(const DerefResponse& record) {
  return codec::encode_compact(record, 8 + record.payload.bytes.size());
}

std::vector<std::uint8_t> to_compact(const ReleaseResponse& record) {
  return codec::encode_compact(record, 2);
}

template <class Record>
codec::CompactRead<Record> from_compact(std::span<const std::uint8_t> bytes) {
  return codec::decode_compact<Record>(bytes);
}

template codec::CompactRead<SubWorkflowRequest> from_compact(std::span<const std::uint8_t>);
template codec::CompactRead<SubWorkflowResponse> from_compact(std::span<const std::uint8_t>);
template codec::CompactRead<DerefRequest> from_compact(std::span<const std::uint8_t>);
template codec::CompactRead<ReleaseRequest> from_compact(std::span<const std::uint8_t>);
template codec::CompactRead<DerefResponse> from_compact(std::span<const std::uint8_t>);
template codec::CompactRead<ReleaseResponse> from_compact(std::span<const std::uint8_t>);

}  // namespace vornek::peer
