#pragma once
// What the peer clients (gRPC and HTTP) take from JavaScript and hand back: the request objects,
// read on the JavaScript thread, and the answers, made ready on the task runtime (all JSON is
// parsed there) so that the JavaScript thread only builds objects.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/remote_ref_descriptor.hpp"
#include "napi/error.hpp"
#include "napi/values/json.hpp"
#include "napi/values/primitives.hpp"
#include "peer/records.hpp"

namespace vornek::node::peer_area {

//! JsSubWorkflowRequest {workflowName, stepIds, input, timeoutSecs?}, read in that order.
struct JsSubWorkflowRequest {
  std::string workflow_name;
  std::vector<std::string> step_ids;
  napi::JsonValue input;
  std::optional<std::uint32_t> timeout_secs;
};
napi::Result<JsSubWorkflowRequest> read_sub_workflow_request(napi_env env, napi_value value);

//! JsDerefRequest or JsReleaseRequest (`type_name`) {envelopeVersion, refUuid}.
struct JsRefRequest {
  std::uint32_t envelope_version = 0;
  std::string ref_uuid;
};
napi::Result<JsRefRequest> read_ref_request(napi_env env, napi_value value,
                                            std::string_view type_name);

//! The record to send: envelope version 1, the input as JSON text, the time-out widened.
peer::SubWorkflowRequest to_record(JsSubWorkflowRequest request);

//! The registry key of `ref_uuid` in any text form of a UUID; else a GenericFailure
//! "invalid ref UUID: {parser's text}".
napi::Result<common::Uuid> parse_ref_uuid(const std::string& ref_uuid);

//! An invoke answer for JavaScript: {envelopeVersion, stateJson, remoteRefs} defined together,
//! then `result` and `error` when present.
struct JsSubWorkflowResponse {
  std::uint32_t envelope_version = 0;
  napi::JsonMap state_json;
  std::vector<std::pair<std::string, core::RemoteRefDescriptor>> remote_refs;
  std::optional<napi::JsonValue> result;
  std::optional<std::string> error;
};

//! Parses the state values, then the result; the first that is not one JSON document fails the
//! whole answer with GenericFailure "response decode failed: {reader's text}".
napi::Result<JsSubWorkflowResponse> peer_response_to_js(peer::SubWorkflowResponse response);

//! {envelopeVersion, payload}: the caller's envelope version echoed, the bytes as a Buffer.
struct JsDerefResult {
  std::uint32_t envelope_version = 0;
  std::vector<std::uint8_t> payload;
};

//! {envelopeVersion, released}.
struct JsReleaseResult {
  std::uint32_t envelope_version = 0;
  bool released = false;
};

}  // namespace vornek::node::peer_area

namespace vornek::napi {

template <>
struct ToNapiValue<node::peer_area::JsSubWorkflowResponse> {
  static Result<napi_value> to_napi_value(napi_env env, node::peer_area::JsSubWorkflowResponse out);
};
template <>
struct ToNapiValue<node::peer_area::JsDerefResult> {
  static Result<napi_value> to_napi_value(napi_env env, node::peer_area::JsDerefResult out);
};
template <>
struct ToNapiValue<node::peer_area::JsReleaseResult> {
  static Result<napi_value> to_napi_value(napi_env env, node::peer_area::JsReleaseResult out);
};

}  // namespace vornek::napi
