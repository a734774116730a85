#pragma once
// The frames of a worker's session stream, each the payload of one envelope message: the worker
// sends WorkerToServer frames, the control plane answers with ServerToWorker frames. A frame is
// its variant's index, then the variant's record (codec/compact_reader.hpp has the layout). Both
// directions are written and read here, so the tests' fake control plane uses the same code.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "codec/compact_reader.hpp"
#include "common/uuid.hpp"
#include "controlplane/assignment.hpp"
#include "controlplane/records.hpp"

namespace vornek::controlplane {

//! A restriction that the worker places on what it runs.
struct TaintWire {
  std::string key;
  std::optional<std::string> value;
  TolerationEffect effect = TolerationEffect::NoSchedule;

  friend bool operator==(const TaintWire&, const TaintWire&) = default;
};

//! Why an offer is declined: three reasons without fields, then one with a text.
struct DeclineReason {
  std::uint8_t index = 0;           //!< 0 to 3
  std::optional<std::string> text;  //!< index 3 only

  friend bool operator==(const DeclineReason&, const DeclineReason&) = default;
};

//! A resource the worker describes to the control plane; this worker sends none, but a reader
//! must stay in step with the layout.
struct DescriptorWire {
  std::string name;
  WorkerCapability capability;
  std::string text_a;
  std::string text_b;
  std::optional<std::uint64_t> amount;
  std::optional<float> ratio;
  std::optional<std::uint32_t> count;
  std::vector<std::string> list_a;
  std::vector<std::string> list_b;
  std::uint32_t number = 0;
  std::string text_c;
  std::optional<std::string> option_a;
  std::optional<std::string> option_b;
  std::optional<std::string> option_c;
  std::optional<std::string> option_d;

  friend bool operator==(const DescriptorWire&, const DescriptorWire&) = default;
};

struct HelloFrame {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::string node_id;
  std::vector<WorkerCapability> capabilities;
  std::map<std::string, std::string> tags;
  AdmissionMode admission = AdmissionFixed{1};
  std::vector<std::uint32_t> supported_envelope_versions = {kEnvelopeVersion};
  std::map<std::string, std::string> extra_map;
  std::vector<TaintWire> taints;
  std::vector<DescriptorWire> descriptors;
  std::optional<std::string> place;

  friend bool operator==(const HelloFrame&, const HelloFrame&) = default;
};

struct HeartbeatFrame {
  std::uint32_t envelope_version = kEnvelopeVersion;
  std::uint32_t in_flight = 0;
  std::uint32_t reserved_count = 0;
  std::uint64_t reserved_counter = 0;
  float reserved_load = 0;
  std::optional<WorkerLoadWire> load;

  friend bool operator==(const HeartbeatFrame&, const HeartbeatFrame&) = default;
};

//! How a run ended; the encoding is the byte.
enum class RunOutcome : std::uint8_t { Completed, Failed, Cancelled };

struct AssignmentResultFrame {
  std::uint32_t envelope_version = kEnvelopeVersion;
  common::Uuid run_id;
  std::string output_json;
  RunOutcome outcome = RunOutcome::Completed;
  std::optional<std::string> error;  //!< present for Failed only

  friend bool operator==(const AssignmentResultFrame&, const AssignmentResultFrame&) = default;
};

struct OfferDecisionFrame {
  std::uint32_t envelope_version = kEnvelopeVersion;
  common::Uuid run_id;
  std::optional<DeclineReason> decline;  //!< none: the offer is taken

  friend bool operator==(const OfferDecisionFrame&, const OfferDecisionFrame&) = default;
};

struct KeyRequestFrame {
  std::uint32_t envelope_version = kEnvelopeVersion;
  common::Uuid request_id;
  std::string provider;

  friend bool operator==(const KeyRequestFrame&, const KeyRequestFrame&) = default;
};

//! The variants in index order.
using WorkerToServer = std::variant<HelloFrame, HeartbeatFrame, AssignmentResultFrame, RunEventWire,
                                    OfferDecisionFrame, KeyRequestFrame>;

struct WelcomeFrame {
  std::uint32_t envelope_version = kEnvelopeVersion;
  common::Uuid session_id;
  std::uint32_t negotiated_envelope_version = kEnvelopeVersion;

  friend bool operator==(const WelcomeFrame&, const WelcomeFrame&) = default;
};

struct CancelFrame {
  std::uint32_t envelope_version = kEnvelopeVersion;
  common::Uuid run_id;

  friend bool operator==(const CancelFrame&, const CancelFrame&) = default;
};

struct DrainFrame {
  std::uint32_t envelope_version = kEnvelopeVersion;
  bool immediate = false;

  friend bool operator==(const DrainFrame&, const DrainFrame&) = default;
};

struct RejectFrame {
  std::string reason;

  friend bool operator==(const RejectFrame&, const RejectFrame&) = default;
};

struct InputResponseFrame {
  std::uint32_t envelope_version = kEnvelopeVersion;
  common::Uuid run_id;
  std::string request_id;
  std::string response_json;

  friend bool operator==(const InputResponseFrame&, const InputResponseFrame&) = default;
};

struct KeyResponseFrame {
  std::uint32_t envelope_version = kEnvelopeVersion;
  common::Uuid request_id;
  std::optional<std::string> key;  //!< a provider key: never printed or logged
  std::optional<std::uint64_t> ttl_secs;
  std::uint64_t version = 0;

  friend bool operator==(const KeyResponseFrame&, const KeyResponseFrame&) = default;
};

//! The variants in index order.
using ServerToWorker = std::variant<WelcomeFrame, Assignment, Offer, CancelFrame, DrainFrame,
                                    RejectFrame, InputResponseFrame, KeyResponseFrame>;

std::vector<std::uint8_t> encode_frame(const WorkerToServer& frame);
std::vector<std::uint8_t> encode_frame(const ServerToWorker& frame);

//! One frame from the start of `bytes`; what follows it is ignored.
codec::CompactRead<ServerToWorker> decode_server_frame(std::span<const std::uint8_t> bytes);
codec::CompactRead<WorkerToServer> decode_worker_frame(std::span<const std::uint8_t> bytes);

//! "Welcome(Welcome { envelope_version: 3, session_id: 0000…, … })", "Reject { reason: \"…\" }";
//! a KeyResponse's key shows as Some("<REDACTED>").
std::string debug_string(const ServerToWorker& frame);

}  // namespace vornek::controlplane
