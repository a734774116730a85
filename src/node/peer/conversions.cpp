#include "node/peer/conversions.hpp"

#include "codec/record.hpp"
#include "common/try.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/remote_ref_descriptor.hpp"

namespace vornek::node::peer_area {

napi::Result<JsSubWorkflowRequest> read_sub_workflow_request(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "JsSubWorkflowRequest");
  VORNEK_TRY_VALUE(workflow_name, read.required<std::string>("workflowName"));
  VORNEK_TRY_VALUE(step_ids, read.required<std::vector<std::string>>("stepIds"));
  VORNEK_TRY_VALUE(input, read.required<napi::JsonValue>("input"));
  VORNEK_TRY_VALUE(timeout_secs, read.optional<std::uint32_t>("timeoutSecs"));
  return JsSubWorkflowRequest{std::move(*workflow_name), std::move(*step_ids), std::move(*input),
                              *timeout_secs};
}

napi::Result<JsRefRequest> read_ref_request(napi_env env, napi_value value,
                                            std::string_view type_name) {
  napi::FieldReader read(env, value, type_name);
  VORNEK_TRY_VALUE(version, read.required<std::uint32_t>("envelopeVersion"));
  VORNEK_TRY_VALUE(ref_uuid, read.required<std::string>("refUuid"));
  return JsRefRequest{*version, std::move(*ref_uuid)};
}

peer::SubWorkflowRequest to_record(JsSubWorkflowRequest request) {
  std::optional<std::uint64_t> timeout;
  if (request.timeout_secs) timeout = *request.timeout_secs;
  return peer::invoke_sub_workflow_request(std::move(request.workflow_name),
                                           std::move(request.step_ids), request.input, timeout);
}

napi::Result<common::Uuid> parse_ref_uuid(const std::string& ref_uuid) {
  auto key = common::Uuid::parse(ref_uuid);
  if (!key) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure, "invalid ref UUID: " + key.error().message()));
  }
  return *key;
}

namespace {

napi::Result<napi::JsonValue> parse_document(const std::vector<std::uint8_t>& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto value = codec::from_text<codec::JsonValue>(text);
  if (!value) {
    return std::unexpected(napi::Error(napi::Status::GenericFailure,
                                       "response decode failed: " + value.error().message()));
  }
  return std::move(*value);
}

}  // namespace

napi::Result<JsSubWorkflowResponse> peer_response_to_js(peer::SubWorkflowResponse response) {
  JsSubWorkflowResponse out;
  out.state_json.reserve(response.state_json.size());
  for (auto& [key, bytes] : response.state_json) {
    VORNEK_TRY_VALUE(value, parse_document(bytes));
    out.state_json.emplace(key, std::move(*value));
  }
  if (response.result_json) {
    VORNEK_TRY_VALUE(result, parse_document(response.result_json->bytes));
    out.result = std::move(*result);
  }
  out.remote_refs.reserve(response.remote_refs.size());
  for (auto& [key, descriptor] : response.remote_refs) {
    out.remote_refs.emplace_back(key.to_string(), std::move(descriptor));
  }
  out.error = std::move(response.error);
  out.envelope_version = response.envelope_version;
  return out;
}

}  // namespace vornek::node::peer_area

namespace vornek::napi {

using node::peer_area::JsDerefResult;
using node::peer_area::JsReleaseResult;
using node::peer_area::JsSubWorkflowResponse;

Result<napi_value> ToNapiValue<JsSubWorkflowResponse>::to_napi_value(napi_env env,
                                                                     JsSubWorkflowResponse out) {
  std::vector<napi_property_descriptor> refs;
  refs.reserve(out.remote_refs.size());
  for (const auto& [key, descriptor] : out.remote_refs) {
    VORNEK_TRY_VALUE(value, node::types::remote_ref_descriptor_to_js(env, descriptor));
    refs.push_back(data_property(key.c_str(), *value));
  }
  VORNEK_TRY_VALUE(remote_refs, Object::with_properties(env, refs));
  ResultObject object(env);
  object.required("envelopeVersion", out.envelope_version)
      .required("stateJson", out.state_json)
      .required("remoteRefs", RawValue{remote_refs->value()});
  object.optional("result", std::move(out.result)).optional("error", std::move(out.error));
  return object.finish();
}

Result<napi_value> ToNapiValue<JsDerefResult>::to_napi_value(napi_env env, JsDerefResult out) {
  ResultObject object(env);
  object.required("envelopeVersion", out.envelope_version)
      .required("payload", Buffer(std::move(out.payload)));
  return object.finish();
}

Result<napi_value> ToNapiValue<JsReleaseResult>::to_napi_value(napi_env env, JsReleaseResult out) {
  ResultObject object(env);
  object.required("envelopeVersion", out.envelope_version).required("released", out.released);
  return object.finish();
}

}  // namespace vornek::napi
