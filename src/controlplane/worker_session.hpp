#pragma once
// WorkerSession: a worker's link to its control plane. One run() is one session on one
// connection: it sends Hello, waits for Welcome, then takes offers, assignments, cancellations
// and drain orders until the stream ends, the drain completes or the worker shuts down. Each
// assignment runs as a task of its own under a token that a Cancel, an immediate drain or the
// session's end cancels; its result goes back as an AssignmentResult. Every frame out goes
// through one bounded queue (64 frames), so a slow stream holds every sender back. The state that
// outlives a session (the running assignments, the shutdown token, the key client) is shared
// with its tasks.
// The stream is an h2::GrpcStream (src/h2), driven on the session's own loop.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/secret_string.hpp"
#include "common/uuid.hpp"
#include "controlplane/control_plane_error.hpp"
#include "controlplane/frames.hpp"
#include "controlplane/key_client.hpp"
#include "controlplane/worker_config.hpp"
#include "peer/tls.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/bounded_channel.hpp"
#include "runtime/cancellation_token.hpp"
#include "runtime/oneshot.hpp"

namespace vornek::h2 {
class TlsClientContext;
}

namespace vornek::controlplane {

//! Frames a session queues before senders wait.
inline constexpr std::size_t kOutboundCapacity = 64;

//! How a session that reached its frame loop ended.
enum class SessionEnd : std::uint8_t {
  Drained,  //!< told to drain, and nothing was left running
  Closed,   //!< the stream ended or failed, or the worker shut down
};

using OutboundSender = runtime::BoundedSender<WorkerToServer>;

struct WorkerShared;

//! What a handler is given for one assignment.
struct AssignmentContext {
  Assignment assignment;
  OutboundSender outbound;
  runtime::CancellationToken token;
  std::shared_ptr<WorkerShared> shared;
};

//! The embedding code's side of the worker. Only handle() must be supplied: every offer is
//! taken and the hooks do nothing unless overridden.
class AssignmentHandler {
 public:
  virtual ~AssignmentHandler() = default;
  //! The run's output, or its failure as a text.
  virtual runtime::Awaitable<std::expected<nlohmann::json, std::string>> handle(
      AssignmentContext context) = 0;
  //! None takes the offer.
  virtual runtime::Awaitable<std::optional<DeclineReason>> on_offer(const Assignment& offered);
  virtual runtime::Awaitable<void> on_cancel(common::Uuid run_id);
  virtual runtime::Awaitable<void> on_drain(bool immediate);
};

//! What every session, assignment task and input request of one worker shares.
struct WorkerShared {
  std::mutex mutex;
  //! Each running assignment's token, by run id.
  std::map<common::Uuid, runtime::CancellationToken> in_flight;
  std::atomic<std::uint32_t> in_flight_count{0};
  runtime::CancellationToken shutdown;
  //! Where each open input request waits for its answer, by request id.
  std::map<std::string, runtime::OneshotSender<nlohmann::json>> pending_inputs;
  //! Fetches provider keys from the control plane; each session binds it to its own queue.
  std::shared_ptr<KeyClient> keys = std::make_shared<KeyClient>();
  //! Whether the configuration's fixed keys, and the key client, have joined the process-wide
  //! resolver chain: each at most once per worker, whichever session gets there first.
  std::atomic<bool> static_keys_registered{false};
  std::atomic<bool> key_client_registered{false};

  //! One fewer, never below 0: a task of an ended session may finish after the count was reset.
  void count_down();
};

class WorkerSession {
 public:
  explicit WorkerSession(WorkerConfig config);

  //! The worker, once its endpoint reads; nothing goes on the network. Transport "invalid
  //! endpoint URI: invalid URI"; Tls "cannot apply TLS config for unix domain socket".
  static std::expected<std::unique_ptr<WorkerSession>, ControlPlaneError> create(
      WorkerConfig config);

  //! One session to its end: nothing once the frame loop was reached, whatever ended it, or when
  //! the worker shut down while it waited for Welcome; the failure when it ended before (the
  //! connection, the bearer header, the handshake).
  runtime::Awaitable<std::expected<SessionEnd, ControlPlaneError>> run(
      std::shared_ptr<AssignmentHandler> handler);

  //! Sessions one after another, with the configured back-off between them, until one ends
  //! drained or the worker shuts down; the attempt count starts again at every session that
  //! reached its frame loop. Transport "reconnect exhausted after {n} attempts" when a limit is
  //! set and a clean end reaches it; a failed session's own error when a failure does.
  runtime::Awaitable<std::expected<void, ControlPlaneError>> run_reconnecting(
      std::shared_ptr<AssignmentHandler> handler);

  //! Cancelling it ends the current session (at its next turn) and every later one.
  runtime::CancellationToken shutdown_token() const { return shared_->shutdown; }
  const std::shared_ptr<WorkerShared>& shared() const { return shared_; }
  const WorkerConfig& config() const { return config_; }

  //! One run event of the context's run. Transport with the workflow error's text when the
  //! payload cannot be written or the session is gone.
  static runtime::Awaitable<std::expected<void, ControlPlaneError>> emit_event(
      const AssignmentContext& context, std::string event_type, nlohmann::json payload);

  //! Asks the control plane for input: an "input.request" event {metadata, prompt, request_id},
  //! then the answer its InputResponse brings (JSON null when that is not JSON). Transport
  //! "timed out awaiting input", "cancelled awaiting input" (the assignment was cancelled) or
  //! "input channel dropped" (a newer request took the id); the request is gone either way.
  static runtime::Awaitable<std::expected<nlohmann::json, ControlPlaneError>> request_input(
      const AssignmentContext& context, std::string prompt, nlohmann::json metadata,
      std::optional<std::uint64_t> timeout_ms);

 private:
  WorkerConfig config_;
  std::shared_ptr<WorkerShared> shared_;
  //! config_.tls as OpenSSL reads it, for every session's connection.
  std::shared_ptr<h2::TlsClientContext> tls_context_;
};

}  // namespace vornek::controlplane
