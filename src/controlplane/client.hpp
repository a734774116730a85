#pragma once
// ControlPlaneClient: one channel to a control plane, through which runs are submitted,
// described, cancelled and watched, workers listed and drained, and input requests answered.
// Every call carries the bearer token (given, or read from VORNEK_PEER_TOKEN at the call) and
// one compact record in its envelope. Calls reach the server one at a time, in the order they
// asked: each holds the client from the readiness wait until its answer, or its stream's start,
// has arrived; encoding and decoding happen outside. An event stream holds nothing while it
// delivers. The typed calls (submit, cancel, describe, list, subscribe to a run) fail as
// WorkflowError values, the rest as ControlPlaneError values. gRPC stays inside the .cpp file;
// JSON values are the records' own, so only the client's users see nlohmann.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/fwd.hpp"
#include "common/secret_string.hpp"
#include "common/uuid.hpp"
#include "controlplane/control_plane_error.hpp"
#include "controlplane/records.hpp"
#include "core/workflow_error.hpp"
#include "peer/tls.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::controlplane {

struct RunInfo {
  common::Uuid run_id;
  RunStatus status = RunStatus::Pending;
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> last_event_at_ms;
  std::optional<std::uint64_t> completed_at_ms;
  std::optional<std::string> assigned_to;
  std::optional<std::string> error;
  std::optional<codec::JsonValue> output;  //!< none while the run has no output
};

struct WorkerInfo {
  std::string node_id;
  std::vector<WorkerCapability> capabilities;
  std::map<std::string, std::string> tags;
  AdmissionMode admission;
  std::uint32_t in_flight = 0;
  std::optional<WorkerLoadWire> load;
  std::uint64_t connected_at_ms = 0;
};

struct RunEvent {
  common::Uuid run_id;
  std::string event_type;
  codec::JsonValue data;
  std::uint64_t timestamp_ms = 0;
};

struct SubmitWorkflowArgs {
  std::string workflow_name;
  codec::JsonValue input;
  std::optional<std::uint32_t> workflow_version;
  std::vector<std::string> required_tags;
  std::optional<std::string> idempotency_key;
  std::optional<std::uint64_t> deadline_ms;
  bool wait_for_worker = false;
  std::optional<ResourceHintWire> resource_hint;
};

//! The events of one server stream. An item that cannot be read is an error item and the stream
//! goes on; a failed status is the last item. Dropping the stream ends the call.
class RunEventStream {
 public:
  struct Call;

  explicit RunEventStream(std::shared_ptr<Call> call);
  RunEventStream(RunEventStream&&) noexcept;
  RunEventStream& operator=(RunEventStream&&) noexcept;
  ~RunEventStream();

  //! The next event or error, or none once the stream has ended.
  runtime::Awaitable<std::optional<std::expected<RunEvent, core::WorkflowError>>> next();
  //! The next event or error when it has arrived already: none when next() would wait, and none
  //! for the stream's end or status, which next() answers then. A reader that drains what is at
  //! hand this way crosses threads once per run of events instead of once per event.
  std::optional<std::expected<RunEvent, core::WorkflowError>> next_if_ready();

 private:
  std::shared_ptr<Call> call_;
  bool ended_ = false;
};

//! "Bearer {token}" from the token given (even an empty one), else from VORNEK_PEER_TOKEN when it
//! is set, UTF-8 and not empty; none otherwise.
std::optional<common::SecretString> bearer_value(const std::optional<common::SecretString>& token);

//! Whether gRPC can carry `value` as a header: printable ASCII only. gRPC takes a tab or a byte
//! from 0x80 upwards in a header value for API misuse and aborts the process, so such a token
//! fails here, with the text of a control character, before any call starts.
bool bearer_value_sendable(const common::SecretString& value);

class ControlPlaneClient {
 public:
  struct Channel;

  ControlPlaneClient(std::unique_ptr<Channel> channel,
                     std::optional<common::SecretString> bearer_token);
  ~ControlPlaneClient();
  ControlPlaneClient(const ControlPlaneClient&) = delete;
  ControlPlaneClient& operator=(const ControlPlaneClient&) = delete;

  //! Opens the channel and waits until it is connected. Transport "invalid endpoint URI: invalid
  //! URI" for an empty endpoint, one holding a blank or one without a scheme, before any
  //! traffic; Transport "connect: transport error" when the connection cannot be made, for
  //! "https" without TLS material and for another scheme; Tls "cannot apply TLS config for unix
  //! domain socket".
  static runtime::Awaitable<std::expected<std::unique_ptr<ControlPlaneClient>, ControlPlaneError>>
  connect(std::string endpoint, std::optional<peer::ClientTlsSettings> tls,
          std::optional<common::SecretString> bearer_token);

  runtime::Awaitable<std::expected<RunInfo, core::WorkflowError>> submit_workflow(
      SubmitWorkflowArgs args);
  runtime::Awaitable<std::expected<RunInfo, core::WorkflowError>> cancel_workflow(
      common::Uuid run_id);
  runtime::Awaitable<std::expected<RunInfo, core::WorkflowError>> describe_workflow(
      common::Uuid run_id);
  //! In the server's order.
  runtime::Awaitable<std::expected<std::vector<WorkerInfo>, core::WorkflowError>> list_workers();
  runtime::Awaitable<std::expected<RunEventStream, core::WorkflowError>> subscribe_run_events(
      common::Uuid run_id);

  //! Every run's events that match the tags.
  runtime::Awaitable<std::expected<RunEventStream, ControlPlaneError>> subscribe_all(
      std::vector<std::string> required_tags);
  runtime::Awaitable<std::expected<void, ControlPlaneError>> drain_worker(std::string node_id,
                                                                          bool immediate);
  runtime::Awaitable<std::expected<void, ControlPlaneError>> respond_to_input(
      common::Uuid run_id, std::string request_id, codec::JsonValue response);

 private:
  struct Failure;
  //! One unary exchange: the answer's payload, or how it failed.
  runtime::Awaitable<std::expected<std::vector<std::uint8_t>, Failure>> unary(
      const char* method, std::vector<std::uint8_t> payload);
  runtime::Awaitable<std::expected<std::shared_ptr<RunEventStream::Call>, Failure>> open_stream(
      const char* method, std::vector<std::uint8_t> payload);
  runtime::Awaitable<std::expected<RunInfo, core::WorkflowError>> run_info_call(
      const char* method, std::vector<std::uint8_t> payload);

  std::unique_ptr<Channel> channel_;
  std::optional<common::SecretString> bearer_token_;
};

}  // namespace vornek::controlplane
