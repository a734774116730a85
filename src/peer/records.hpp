#pragma once
// The records of the three peer calls: run a sub-workflow on the peer, fetch the serialized form
// of a session reference that stays there, release one. Each starts with the envelope version,
// which this build writes as 1 and which only the serving side checks. The field order is the
// one both encodings follow: the byte order of the compact binary form inside the gRPC messages
// (peer/records_compact.hpp) and the key order of the JSON form over HTTP (peer/records_json.hpp).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "codec/fwd.hpp"
#include "common/uuid.hpp"
#include "core/remote_ref_descriptor.hpp"
#include "llm/complete_request.hpp"

namespace vornek::peer {

//! The envelope version of the records this build writes, and the newest it reads.
inline constexpr std::uint32_t kEnvelopeVersion = 1;

struct SubWorkflowRequest {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::string workflow_name;                  //!< names the workflow the peer assembles
  std::vector<std::string> step_ids;          //!< steps registered on the peer, in order
  std::string input_json;                     //!< the run's input as compact JSON text
  std::optional<std::uint64_t> timeout_secs;  //!< bound on waiting for the result; none: none

  friend bool operator==(const SubWorkflowRequest&, const SubWorkflowRequest&) = default;
};

//! A request with envelope version 1 whose input is written as compact JSON text, in a buffer
//! that starts with room for 128 bytes.
SubWorkflowRequest invoke_sub_workflow_request(std::string workflow_name,
                                               std::vector<std::string> step_ids,
                                               const codec::JsonValue& input,
                                               std::optional<std::uint64_t> timeout_secs);

struct SubWorkflowResponse {
  std::uint32_t envelope_version = kEnvelopeVersion;
  //! Per state key, the compact JSON text of one value. Over JSON only arrays of byte numbers.
  std::map<std::string, std::vector<std::uint8_t>> state_json;
  std::optional<llm::ByteString> result_json;  //!< the run's result as JSON text, if any
  std::map<common::Uuid, core::RemoteRefDescriptor> remote_refs;  //!< what stays on the peer
  std::optional<std::string> error;  //!< the run failed or timed out; the rest is then empty

  friend bool operator==(const SubWorkflowResponse&, const SubWorkflowResponse&) = default;
};

//! Fetch one session reference on the peer, by its registry key.
struct DerefRequest {
  std::uint32_t envelope_version = kEnvelopeVersion;
  common::Uuid ref_uuid;

  friend bool operator==(const DerefRequest&, const DerefRequest&) = default;
};

//! Release one session reference on the peer; the same fields.
struct ReleaseRequest {
  std::uint32_t envelope_version = kEnvelopeVersion;
  common::Uuid ref_uuid;

  friend bool operator==(const ReleaseRequest&, const ReleaseRequest&) = default;
};

struct DerefResponse {
  std::uint32_t envelope_version = kEnvelopeVersion;
  llm::ByteString payload;  //!< the object's serialized form

  friend bool operator==(const DerefResponse&, const DerefResponse&) = default;
};

struct ReleaseResponse {
  std::uint32_t envelope_version = kEnvelopeVersion;
  bool released = false;  //!< whether an object was released

  friend bool operator==(const ReleaseResponse&, const ReleaseResponse&) = default;
};

}  // namespace vornek::peer
