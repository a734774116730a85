/*
 * Maps the peer records to and from JSON text. Each codec_record overload ties a record's members
 * to their key names, and the generic text codec works from these descriptions: to_json writes the
 * three requests, from_json reads the three answers. The overloads have deduced return types, so
 * they must be defined before the code that uses them. For a sub-workflow call,
 * invoke_sub_workflow_request first turns the input value into text and fills the record that
 * to_json then encodes.
 */
#include "peer/records_json.hpp"

#include "codec/record.hpp"
#include "codec/text_kinds_codec.hpp"
#include "codec/text_writer.hpp"
#include "codec/uuid_key.hpp"
#include "core/remote_ref_codec.hpp"
#include "llm/complete_request_codec.hpp"

namespace vornek::peer {

constexpr auto codec_record(std::type_identity<SubWorkflowRequest>) {
  using namespace codec::fields;
  using R = SubWorkflowRequest;
  // input_json is a plain string at this level, so its text is escaped once more: the input
  // {"a":1} goes out as "{\"a\":1}".
  return record("SubWorkflowRequest", field("envelope_version", &R::envelope_version),
                field("workflow_name", &R::workflow_name), field("step_ids", &R::step_ids),
                field("input_json", &R::input_json), field("timeout_secs", &R::timeout_secs));
}

// `result_json` must be given but may be null; `error` may also be left out.
constexpr auto codec_record(std::type_identity<SubWorkflowResponse>) {
  using namespace codec::fields;
  using R = SubWorkflowResponse;
  return record("SubWorkflowResponse", field("envelope_version", &R::envelope_version),
                field("state_json", &R::state_json), field("result_json", &R::result_json),
                field("remote_refs", &R::remote_refs), optional("error", &R::error));
}

constexpr auto codec_record(std::type_identity<DerefRequest>) {
  using namespace codec::fields;
  using R = DerefRequest;
  return record("DerefRequest", field("envelope_version", &R::envelope_version),
                field("ref_uuid", &R::ref_uuid).as<codec::UuidText>());
}

constexpr auto codec_record(std::type_identity<ReleaseRequest>) {
  using namespace codec::fields;
  using R = ReleaseRequest;
  return record("ReleaseRequest", field("envelope_version", &R::envelope_version),
                field("ref_uuid", &R::ref_uuid).as<codec::UuidText>());
}

constexpr auto codec_record(std::type_identity<DerefResponse>) {
  using namespace codec::fields;
  using R = DerefResponse;
  return record("DerefResponse", field("envelope_version", &R::envelope_version),
                field("payload", &R::payload));
}

constexpr auto codec_record(std::type_identity<ReleaseResponse>) {
  using namespace codec::fields;
  using R = ReleaseResponse;
  // Position matters as well as name, because an answer may also come as an array: [1,true] is
  // version 1 with released true. Both fields are required, so the member's default of false does
  // not stand in for a missing key.
  return record("ReleaseResponse", field("envelope_version", &R::envelope_version),
                field("released", &R::released));
}

SubWorkflowRequest invoke_sub_workflow_request(std::string workflow_name,
                                               std::vector<std::string> step_ids,
                                               const codec::JsonValue& input,
                                               std::optional<std::uint64_t> timeout_secs) {
  std::string input_json;
  input_json.reserve(128);
  codec::append_json(input_json, input);
  // The initializers are positional and must follow the member order of SubWorkflowRequest.
  return SubWorkflowRequest{kEnvelopeVersion, std::move(workflow_name), std::move(step_ids),
                            std::move(input_json), timeout_secs};
}

std::string to_json(const SubWorkflowRequest& record) {
  return codec::to_text(record);
}
std::string to_json(const DerefRequest& record) {
  return codec::to_text(record);
}
std::string to_json(const ReleaseRequest& record) {
  return codec::to_text(record);
}

template <class Record>
std::expected<Record, codec::CodecError> from_json(std::string_view text) {
  return codec::from_text<Record>(text);
}

// The template's body is visible only in this file, so a further record type needs its own
// instantiation here or its callers fail to link.
template std::expected<SubWorkflowResponse, codec::CodecError> from_json(std::string_view);
template std::expected<DerefResponse, codec::CodecError> from_json(std::string_view);
template std::expected<ReleaseResponse, codec::CodecError> from_json(std::string_view);

}  // namespace vornek::peer
