#pragma once
// The records of the control-plane service's calls, as they travel in the compact binary form
// (codec/compact_reader.hpp) inside the PayloadRequest and PayloadResponse messages: the requests
// that clients send and the answers they read. Every record starts with its envelope version;
// requests carry kEnvelopeVersion, and no answer is refused for its own. Both directions are
// written and read from one list of each record's fields (wire_fields.hpp), so the tests' fake
// control plane speaks the same layouts.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codec/compact_reader.hpp"
#include "common/uuid.hpp"
#include "controlplane/assignment.hpp"

namespace vornek::controlplane {

//! What this build writes into every record it sends.
inline constexpr std::uint32_t kEnvelopeVersion = 3;

struct SubmitWorkflowRequest {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::string workflow_name;
  std::optional<std::uint32_t> workflow_version;
  std::string input_json;  //!< compact JSON text
  std::vector<std::string> required_tags;
  std::optional<std::string> idempotency_key;
  std::optional<std::uint64_t> deadline_ms;
  bool wait_for_worker = false;
  std::optional<ResourceHintWire> resource_hint;
  std::optional<std::string> trailing_text;  //!< never sent by this client

  friend bool operator==(const SubmitWorkflowRequest&, const SubmitWorkflowRequest&) = default;
};

//! Cancel, describe and subscribe to one run: the same two fields, 18 bytes in all.
struct RunIdRequest {
  std::uint32_t envelope_version = kEnvelopeVersion;
  common::Uuid run_id;

  friend bool operator==(const RunIdRequest&, const RunIdRequest&) = default;
};

struct ListWorkersRequest {
  std::uint32_t envelope_version = kEnvelopeVersion;

  friend bool operator==(const ListWorkersRequest&, const ListWorkersRequest&) = default;
};

struct SubscribeAllRequest {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::vector<std::string> required_tags;

  friend bool operator==(const SubscribeAllRequest&, const SubscribeAllRequest&) = default;
};

struct DrainWorkerRequest {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::string node_id;
  bool immediate = false;

  friend bool operator==(const DrainWorkerRequest&, const DrainWorkerRequest&) = default;
};

struct RespondToInputRequest {
  std::uint32_t envelope_version = kEnvelopeVersion;
  common::Uuid run_id;
  std::string request_id;
  std::string response_json;  //!< compact JSON text, sent as a byte string

  friend bool operator==(const RespondToInputRequest&, const RespondToInputRequest&) = default;
};

//! The encoding is the index.
enum class RunStatus : std::uint8_t { Pending, Running, Completed, Failed, Cancelled };

//! "Pending", "Running", "Completed", "Failed" or "Cancelled".
std::string_view run_status_name(RunStatus status);

struct RunInfoWire {
  std::uint32_t envelope_version = kEnvelopeVersion;
  common::Uuid run_id;
  RunStatus status = RunStatus::Pending;
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> last_event_at_ms;
  std::optional<std::string> assigned_to;
  std::optional<std::uint64_t> completed_at_ms;
  std::string output_json;  //!< a byte string on the wire; empty while there is no output
  std::optional<std::string> error;
  std::string trailing_text;

  friend bool operator==(const RunInfoWire&, const RunInfoWire&) = default;
};

struct WorkerCapability {
  std::string kind;
  std::uint32_t version = 0;

  friend bool operator==(const WorkerCapability&, const WorkerCapability&) = default;
};

//! How a worker admits assignments; the encoding is the variant's index, then its fields.
struct AdmissionFixed {
  std::uint32_t max_in_flight = 0;
  friend bool operator==(const AdmissionFixed&, const AdmissionFixed&) = default;
};
struct AdmissionVramBudget {
  std::uint64_t total_mb = 0;
  friend bool operator==(const AdmissionVramBudget&, const AdmissionVramBudget&) = default;
};
struct AdmissionReactive {
  friend bool operator==(const AdmissionReactive&, const AdmissionReactive&) = default;
};
using AdmissionMode = std::variant<AdmissionFixed, AdmissionVramBudget, AdmissionReactive>;

//! A worker's load, as its heartbeat reports it.
struct WorkerLoadWire {
  float headroom = 0;
  std::set<std::string> reserved_set;
  std::optional<std::uint64_t> vram_reserved_mb;
  std::uint64_t reserved_total = 0;

  friend bool operator==(const WorkerLoadWire&, const WorkerLoadWire&) = default;
};

struct WorkerInfoWire {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::string node_id;
  std::vector<WorkerCapability> capabilities;
  std::map<std::string, std::string> tags;
  AdmissionMode admission;
  std::uint32_t in_flight = 0;
  std::optional<WorkerLoadWire> load;
  std::uint64_t connected_at_ms = 0;
  std::string trailing_text;

  friend bool operator==(const WorkerInfoWire&, const WorkerInfoWire&) = default;
};

struct ListWorkersResponse {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::vector<WorkerInfoWire> workers;

  friend bool operator==(const ListWorkersResponse&, const ListWorkersResponse&) = default;
};

struct RunEventWire {
  std::uint32_t envelope_version = kEnvelopeVersion;
  common::Uuid run_id;
  std::string event_type;
  std::string data_json;  //!< a byte string on the wire
  std::uint64_t timestamp_ms = 0;

  friend bool operator==(const RunEventWire&, const RunEventWire&) = default;
};

std::vector<std::uint8_t> to_compact(const SubmitWorkflowRequest& record);
std::vector<std::uint8_t> to_compact(const RunIdRequest& record);
std::vector<std::uint8_t> to_compact(const ListWorkersRequest& record);
std::vector<std::uint8_t> to_compact(const SubscribeAllRequest& record);
std::vector<std::uint8_t> to_compact(const DrainWorkerRequest& record);
std::vector<std::uint8_t> to_compact(const RespondToInputRequest& record);
std::vector<std::uint8_t> to_compact(const RunInfoWire& record);
std::vector<std::uint8_t> to_compact(const ListWorkersResponse& record);
std::vector<std::uint8_t> to_compact(const RunEventWire& record);

//! One record from the start of `bytes`; what follows it is ignored. Defined for the records
//! above.
template <class Record>
codec::CompactRead<Record> from_compact(std::span<const std::uint8_t> bytes);

}  // namespace vornek::controlplane
