#include "controlplane/worker_session.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <shared_mutex>
#include <utility>
#include <variant>

#include "codec/record.hpp"
#include "codec/text_writer.hpp"
#include "common/duration.hpp"
#include "controlplane/client.hpp"
#include "controlplane/envelope.hpp"
#include "h2/grpc_stream.hpp"
#include "h2/tls_client.hpp"
#include "llm/api_keys.hpp"
#include "peer/grpc_calls.hpp"
#include "peer/grpc_channel.hpp"
#include "runtime/alarm.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "telemetry/trace.hpp"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::controlplane {

using runtime::Awaitable;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::string_view kWorkerTarget = "vornek_controlplane::worker";
// How long a closing session waits for its queued frames to be written.
constexpr std::chrono::seconds kFlushLimit{2};
// Encoded frames the stream holds unwritten besides the queue's 64: enough for a turn's results
// to go out in one write.
constexpr std::uint64_t kWriteAhead = 8;
constexpr const char* kSessionMethod = "/vornek.controlplane.v1.VornekControlPlane/WorkerSession";

// What wakes the frame loop: a message, the stream's end, or a nudge to run the drain check
// (the worker's shutdown, a task that took the count to 0).
struct Wake {};
using Inbound = std::variant<Bytes, h2::CallStatus, Wake>;

// The run a frame reports the result of, if it does: such a frame is named in the log when it
// never reaches the stream, so that no run ends unseen.
std::optional<common::Uuid> result_run(const WorkerToServer& frame) {
  if (const auto* result = std::get_if<AssignmentResultFrame>(&frame)) return result->run_id;
  return std::nullopt;
}

void report_unsent(const common::Uuid& run_id) {
  VORNEK_WARN(kWorkerTarget, "failed to send AssignmentResult",
              field("error", "worker stream closed before the result was written"),
              field("run_id", run_id.to_string()));
}

// The writer's hold on the stream: the server hears that no more frames come when the writer
// stops, however it ends, also when its task is destroyed unfinished or never started (the
// runtime shut down), since the hold is the writer's argument, not a local of its body.
class WriterHold {
 public:
  explicit WriterHold(std::shared_ptr<h2::GrpcStream> stream) : stream_(std::move(stream)) {}
  WriterHold(WriterHold&&) noexcept = default;
  WriterHold& operator=(WriterHold&&) = delete;
  ~WriterHold() {
    if (stream_) stream_->close_send();
  }
  h2::GrpcStream* operator->() const noexcept { return stream_.get(); }

 private:
  std::shared_ptr<h2::GrpcStream> stream_;
};

// Takes frames from the queue and hands them to the stream, encoded, until the queue ends or the
// stream takes no more, with at most kWriteAhead of them not yet written; then waits for the
// rest to be written. Results that were not written are reported.
Awaitable<void> write_frames(WriterHold stream, runtime::BoundedReceiver<WorkerToServer> frames) {
  // The results not known to be written, by the number of their message.
  std::deque<std::pair<std::uint64_t, common::Uuid>> results;
  // Forgets the results known to be written; how many messages are.
  const auto forget_written = [&results, &stream] {
    const std::uint64_t written = stream->written();
    while (!results.empty() && results.front().first <= written) results.pop_front();
    return written;
  };
  for (;;) {
    auto receiving = frames.recv();
    std::optional<WorkerToServer> frame = co_await std::move(receiving);
    if (!frame) break;
    const auto run = result_run(*frame);
    const std::uint64_t number = stream->send(wrap_payload(encode_frame(*frame)));
    if (number == 0) {
      if (run) report_unsent(*run);
      break;
    }
    if (run) results.emplace_back(number, *run);
    if (number - forget_written() < kWriteAhead) continue;
    auto room = stream->wait_written(kWriteAhead - 1);
    if (!co_await std::move(room)) break;
  }
  auto flushed = stream->wait_written(0);
  (void)co_await std::move(flushed);
  forget_written();
  for (const auto& result : results) report_unsent(result.second);
  frames.close();
  while (auto left = frames.try_recv()) {
    if (auto run = result_run(*left)) report_unsent(*run);
  }
}

std::string output_text(const nlohmann::json& value) {
  std::string out;
  out.reserve(128);
  codec::append_json(out, value);
  return out;
}

HelloFrame hello_of(const WorkerConfig& config) {
  HelloFrame hello;
  hello.node_id = config.node_id;
  hello.capabilities = config.capabilities;
  hello.tags = config.tags;
  hello.admission = config.admission;
  hello.supported_envelope_versions = config.supported_envelope_versions;
  hello.extra_map = config.extra_map;
  hello.taints = config.taints;
  hello.descriptors = config.descriptors;
  hello.place = config.key_place;
  return hello;
}

struct AssignmentTask {
  Assignment assignment;
  std::shared_ptr<AssignmentHandler> handler;
  OutboundSender outbound;
  runtime::CancellationToken token;
  std::shared_ptr<WorkerShared> shared;
  runtime::UnboundedSender<Inbound> session_wake;
  std::vector<std::string> key_providers;
};

// What ends an assignment's wait, first come.
enum class Ending : std::uint8_t { Cancelled, Deadline, Finished };

using HandlerOutcome = std::optional<std::expected<nlohmann::json, std::string>>;

Awaitable<int> run_handler(std::shared_ptr<AssignmentHandler> handler, AssignmentContext context,
                           std::shared_ptr<HandlerOutcome> out,
                           runtime::UnboundedSender<Ending> done) {
  auto handling = handler->handle(std::move(context));
  *out = co_await std::move(handling);
  (void)done.send(Ending::Finished);
  co_return 0;
}

// The deadline of an assignment that has one: an alarm, since nearly every run ends before it,
// and taking back a timer task's sleep costs an exception's unwinding through its frames. A limit
// past the clock's range never rings.
runtime::Alarm deadline_alarm(runtime::Runtime& rt, std::optional<std::uint64_t> deadline_ms,
                              runtime::UnboundedSender<Ending> done) {
  if (!deadline_ms) return {};
  const common::Duration limit = common::duration_from_millis_saturating(*deadline_ms);
  const auto now = runtime::Alarm::Clock::now();
  if (limit > runtime::Alarm::Clock::time_point::max() - now) return {};
  return runtime::Alarm::set(rt, now + limit, [done] { (void)done.send(Ending::Deadline); });
}

// The key pre-warm, the failure report and the table's leaving sit outside the assignment's
// coroutine: their temporaries (a log line's fields, say) would take room in its frame for the
// whole run, and the frame would outgrow the sizes Asio recycles (each larger allocation costs
// glibc a sweep of its free lists).

// Before the handler and outside its deadline, and not cut short by a cancellation: a key that
// does not come in time is left to the environment.
Awaitable<void> pre_warm_keys(const AssignmentTask& task) {
  auto warming = task.shared->keys->pre_warm(task.key_providers);
  if (auto warmed = co_await std::move(warming); !warmed) {
    VORNEK_DEBUG(kWorkerTarget, "control-plane key pre-warm failed; falling through to env",
                 field("error", warmed.error().message()));
  }
}

void report_outbox_closed(const runtime::Error& error, const common::Uuid& run_id) {
  VORNEK_WARN(kWorkerTarget, "failed to send AssignmentResult",
              field("error", "worker outbox closed: " + error.message()),
              field("run_id", run_id.to_string()));
}

// After the result's send, whether or not the outbox took it: the task's entry leaves the table
// (only its own: a newer task of the same run id keeps its place), and the session hears when it
// was the last.
void leave_in_flight(const AssignmentTask& task, const common::Uuid& run_id) {
  {
    std::lock_guard lock(task.shared->mutex);
    auto found = task.shared->in_flight.find(run_id);
    if (found != task.shared->in_flight.end() && found->second.same_as(task.token))
      task.shared->in_flight.erase(found);
  }
  task.shared->count_down();
  if (task.shared->in_flight_count.load() == 0) (void)task.session_wake.send(Inbound(Wake{}));
}

Awaitable<void> run_assignment(AssignmentTask task) {
  const common::Uuid run_id = task.assignment.run_id;
  if (!task.key_providers.empty()) {
    auto warming = pre_warm_keys(task);
    co_await std::move(warming);
  }
  AssignmentResultFrame result;
  result.run_id = run_id;
  if (task.token.is_cancelled()) {
    result.outcome = RunOutcome::Cancelled;
  } else {
    auto [tx, rx] = runtime::unbounded_channel<Ending>();
    auto outcome = std::make_shared<HandlerOutcome>();
    auto rt = runtime::Runtime::current();
    const std::optional<std::uint64_t> deadline_ms = task.assignment.deadline_ms;
    auto handler_task =
        runtime::spawn(*rt, run_handler(task.handler,
                                        AssignmentContext{std::move(task.assignment), task.outbound,
                                                          task.token, task.shared},
                                        outcome, tx));
    auto on_cancel = task.token.on_cancel([tx] { (void)tx.send(Ending::Cancelled); });
    runtime::Alarm deadline = deadline_alarm(*rt, deadline_ms, tx);
    auto receiving = rx.recv();
    (void)co_await std::move(receiving);
    // Cancellation before the deadline before the handler, whatever woke the task.
    if (task.token.is_cancelled()) {
      result.outcome = RunOutcome::Cancelled;
    } else if (!*outcome) {
      result.outcome = RunOutcome::Failed;
      result.error = "deadline exceeded";
    } else if (**outcome) {
      result.output_json = output_text(***outcome);
    } else {
      result.outcome = RunOutcome::Failed;
      result.error = (*outcome)->error();
    }
    handler_task.abort();
    deadline.cancel();
  }
  auto sending = task.outbound.send(WorkerToServer(std::move(result)));
  if (auto sent = co_await std::move(sending); !sent) report_outbox_closed(sent.error(), run_id);
  leave_in_flight(task, run_id);
}

// One Heartbeat a period after another, the first a period after the handshake, until the session
// ends or a send fails.
Awaitable<int> beat(AdmissionMode admission, std::chrono::milliseconds interval,
                    std::shared_ptr<VramSource> vram, std::shared_ptr<WorkerShared> shared,
                    OutboundSender outbound, runtime::CancellationToken stop) {
  for (;;) {
    auto waiting = runtime::timeout(interval, stop.cancelled());
    if (auto stopped = co_await std::move(waiting); stopped) co_return 0;
    HeartbeatFrame frame;
    frame.in_flight = shared->in_flight_count.load();
    if (vram) {
      std::shared_lock lock(vram->mutex);
      frame.load = heartbeat_load(admission, frame.in_flight, &vram->entries);
    } else {
      frame.load = heartbeat_load(admission, frame.in_flight, nullptr);
    }
    auto sending = outbound.send(WorkerToServer(std::move(frame)));
    if (auto sent = co_await std::move(sending); !sent) {
      VORNEK_DEBUG(kWorkerTarget, "heartbeat send failed; session ending",
                   field("error", sent.error().message()));
      co_return 0;
    }
  }
}

}  // namespace

Awaitable<std::optional<DeclineReason>> AssignmentHandler::on_offer(const Assignment&) {
  co_return std::nullopt;
}
Awaitable<void> AssignmentHandler::on_cancel(common::Uuid) {
  co_return;
}
Awaitable<void> AssignmentHandler::on_drain(bool) {
  co_return;
}

void WorkerShared::count_down() {
  std::uint32_t now = in_flight_count.load();
  while (now > 0 && !in_flight_count.compare_exchange_weak(now, now - 1)) {
  }
}

namespace {

// After the handshake: the fixed keys and the key client join the process-wide resolver chain,
// each once per worker and in that order, so a configured key answers before the control
// plane's; the key client sends through this session from now on.
void register_keys(const WorkerConfig& config, WorkerShared& shared,
                   const OutboundSender& outbound) {
  if (!config.provider_keys.empty() && !shared.static_keys_registered.exchange(true))
    llm::register_key_resolver(std::make_shared<StaticKeyResolver>(config.provider_keys));
  shared.keys->bind_outbound(outbound);
  if (!shared.key_client_registered.exchange(true)) llm::register_key_resolver(shared.keys);
}

// An endpoint that cannot be used whatever the transport; none for one only the connection can
// refuse.
std::optional<ControlPlaneError> endpoint_fault(peer::EndpointFault fault) {
  switch (fault) {
    case peer::EndpointFault::InvalidUri:
      return ControlPlaneError::transport("invalid endpoint URI: invalid URI");
    case peer::EndpointFault::TlsOnUnix:
      return ControlPlaneError::tls("cannot apply TLS config for unix domain socket");
    case peer::EndpointFault::Unsupported:
      break;
  }
  return std::nullopt;
}

// A zero period would make the heartbeat spin.
std::optional<ControlPlaneError> interval_fault(const WorkerConfig& config) {
  if (config.heartbeat_interval >= std::chrono::milliseconds(1)) return std::nullopt;
  return ControlPlaneError::transport("invalid heartbeat interval: must be at least 1 ms");
}

}  // namespace

std::expected<std::unique_ptr<WorkerSession>, ControlPlaneError> WorkerSession::create(
    WorkerConfig config) {
  if (auto fault = interval_fault(config)) return std::unexpected(std::move(*fault));
  auto endpoint = peer::parse_channel_endpoint(config.endpoint, config.tls.has_value());
  if (!endpoint) {
    if (auto fault = endpoint_fault(endpoint.error())) return std::unexpected(std::move(*fault));
  }
  return std::make_unique<WorkerSession>(std::move(config));
}

// The TLS material is read here, once; each connection reports material it cannot use.
WorkerSession::WorkerSession(WorkerConfig config)
    : config_(std::move(config)),
      shared_(std::make_shared<WorkerShared>()),
      tls_context_(config_.tls ? std::make_shared<h2::TlsClientContext>(*config_.tls) : nullptr) {}

Awaitable<std::expected<void, ControlPlaneError>> WorkerSession::emit_event(
    const AssignmentContext& context, std::string event_type, nlohmann::json payload) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms =
      now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  RunEventWire event{kEnvelopeVersion, context.assignment.run_id, std::move(event_type),
                     output_text(payload), static_cast<std::uint64_t>(ms)};
  auto sending = context.outbound.send(WorkerToServer(std::move(event)));
  if (auto sent = co_await std::move(sending); !sent)
    co_return std::unexpected(
        ControlPlaneError::transport(core::WorkflowError::channel_closed().message()));
  co_return std::expected<void, ControlPlaneError>();
}

namespace {

// What ends an input request's wait.
enum class InputWake : std::uint8_t { Answered, Cancelled, TimedOut };

Awaitable<int> receive_answer(runtime::OneshotReceiver<nlohmann::json> receiver,
                              std::shared_ptr<std::optional<nlohmann::json>> slot,
                              runtime::UnboundedSender<InputWake> wake) {
  auto receiving = receiver.recv();
  *slot = co_await std::move(receiving);
  (void)wake.send(InputWake::Answered);
  co_return 0;
}

Awaitable<int> time_out_after(std::chrono::milliseconds wait,
                              runtime::UnboundedSender<InputWake> wake) {
  co_await runtime::sleep(wait);
  (void)wake.send(InputWake::TimedOut);
  co_return 0;
}

// The answer of an InputResponse: its JSON, or null when it is none.
nlohmann::json answer_of(const std::string& text) {
  auto value = codec::from_text<codec::JsonValue>(text);
  return value ? std::move(*value) : nlohmann::json();
}

}  // namespace

Awaitable<std::expected<nlohmann::json, ControlPlaneError>> WorkerSession::request_input(
    const AssignmentContext& context, std::string prompt, nlohmann::json metadata,
    std::optional<std::uint64_t> timeout_ms) {
  const std::string request_id = common::Uuid::new_v4().to_string();
  auto [sender, receiver] = runtime::oneshot<nlohmann::json>();
  auto& shared = *context.shared;
  {
    std::lock_guard lock(shared.mutex);
    shared.pending_inputs.insert_or_assign(request_id, std::move(sender));
  }
  // However the request ends, its abandoning included (an aborted handler), its entry goes.
  struct Forget {
    WorkerShared& shared;
    const std::string& id;
    ~Forget() {
      std::lock_guard lock(shared.mutex);
      shared.pending_inputs.erase(id);
    }
  } forget{shared, request_id};
  nlohmann::json question = {
      {"request_id", request_id}, {"prompt", std::move(prompt)}, {"metadata", std::move(metadata)}};
  auto emitting = emit_event(context, "input.request", std::move(question));
  if (auto emitted = co_await std::move(emitting); !emitted)
    co_return std::unexpected(std::move(emitted.error()));
  auto [wake_tx, wake_rx] = runtime::unbounded_channel<InputWake>();
  auto slot = std::make_shared<std::optional<nlohmann::json>>();
  auto rt = runtime::Runtime::current();
  auto answering = runtime::spawn(*rt, receive_answer(std::move(receiver), slot, wake_tx));
  auto on_cancel = context.token.on_cancel([wake_tx] { (void)wake_tx.send(InputWake::Cancelled); });
  runtime::JoinHandle<int> timer;
  // A limit too far off for the clock is as good as none.
  constexpr std::uint64_t kThirtyYearsMs = 30ull * 365 * 24 * 3600 * 1000;
  if (timeout_ms && *timeout_ms < kThirtyYearsMs)
    timer = runtime::spawn(*rt, time_out_after(std::chrono::milliseconds(*timeout_ms), wake_tx));
  auto waking = wake_rx.recv();
  std::optional<InputWake> woke = co_await std::move(waking);
  if (timer) timer.abort();
  // An answer that is there wins over a cancellation or a time-out at the same moment.
  if (woke == InputWake::Answered) {
    if (*slot) co_return std::move(**slot);
    co_return std::unexpected(ControlPlaneError::transport("input channel dropped"));
  }
  answering.abort();
  if (woke == InputWake::Cancelled)
    co_return std::unexpected(ControlPlaneError::transport("cancelled awaiting input"));
  co_return std::unexpected(ControlPlaneError::transport("timed out awaiting input"));
}

namespace {

// The endpoint as a session connects to it. An endpoint that parses but that no transport here
// serves fails only when the session connects.
std::expected<peer::ChannelEndpoint, ControlPlaneError> session_endpoint(
    const WorkerConfig& config) {
  auto endpoint = peer::parse_channel_endpoint(config.endpoint, config.tls.has_value());
  if (endpoint) return std::move(*endpoint);
  if (auto fault = endpoint_fault(endpoint.error())) return std::unexpected(std::move(*fault));
  return std::unexpected(ControlPlaneError::transport("connect: transport error"));
}

// The stream's status before Welcome, as the session's failure.
ControlPlaneError failure_before_welcome(const h2::CallStatus& status) {
  if (status.ok()) return ControlPlaneError::transport("server closed stream before Welcome");
  if (status.code == h2::status_code::kUnauthenticated)
    return ControlPlaneError::unauthenticated(status.message);
  return ControlPlaneError::transport(peer::grpc_status_text(status.code, status.message));
}

// What the stream's first item makes of the session: its Welcome; none when the worker shut
// down while it waited; else why the session cannot start.
std::expected<std::optional<WelcomeFrame>, ControlPlaneError> welcome_of(
    const std::optional<Inbound>& first) {
  if (!first)
    return std::unexpected(ControlPlaneError::transport("server closed stream before Welcome"));
  if (std::holds_alternative<Wake>(*first)) return std::nullopt;
  if (const auto* status = std::get_if<h2::CallStatus>(&*first))
    return std::unexpected(failure_before_welcome(*status));
  auto payload = unwrap_payload(std::get<Bytes>(*first));
  if (!payload)
    return std::unexpected(ControlPlaneError::encode(codec::CompactError::Kind::UnexpectedEnd));
  auto frame = decode_server_frame(*payload);
  if (!frame) return std::unexpected(ControlPlaneError::encode(frame.error().kind()));
  if (const auto* reject = std::get_if<RejectFrame>(&*frame))
    return std::unexpected(ControlPlaneError::unauthenticated(reject->reason));
  auto* welcome = std::get_if<WelcomeFrame>(&*frame);
  if (welcome == nullptr) {
    return std::unexpected(ControlPlaneError::transport(
        "expected Welcome as first server frame, got " + debug_string(*frame)));
  }
  return std::move(*welcome);
}

// A message of the established session as a frame; none, with a warning, when it is malformed:
// one bad message does not end a session.
std::optional<ServerToWorker> frame_of(const Bytes& message) {
  auto payload = unwrap_payload(message);
  if (!payload) {
    VORNEK_WARN(kWorkerTarget, "discarding malformed ServerToWorker",
                field("error", std::string(envelope_fault_text(payload.error()))));
    return std::nullopt;
  }
  auto frame = decode_server_frame(*payload);
  if (!frame) {
    VORNEK_WARN(kWorkerTarget, "discarding malformed ServerToWorker",
                field("error", frame.error().message()));
    return std::nullopt;
  }
  return std::move(*frame);
}

// What the server's frames do to an established session: its assignments, each a task under the
// session's token; cancellations, drains and input answers reaching the tasks they name.
struct SessionFrames {
  const WorkerConfig& config;
  std::shared_ptr<WorkerShared> shared;
  std::shared_ptr<AssignmentHandler> handler;
  OutboundSender outbound;
  runtime::UnboundedSender<Inbound> wake;
  runtime::CancellationToken session;
  std::shared_ptr<runtime::Runtime> rt;
  bool draining = false;

  // Draining, with no assignment left: the session ends.
  bool drained() const { return draining && shared->in_flight_count.load() == 0; }

  void spawn_assignment(Assignment assignment) {
    if (!config.key_providers.empty()) llm::set_current_place(config.key_place);
    runtime::CancellationToken token = session.child();
    {
      std::lock_guard lock(shared->mutex);
      shared->in_flight.insert_or_assign(assignment.run_id, token);
    }
    ++shared->in_flight_count;
    runtime::spawn(*rt, run_assignment(AssignmentTask{std::move(assignment), handler, outbound,
                                                      token, shared, wake, config.key_providers}));
  }

  Awaitable<void> offered(Offer offer) {
    auto asking = handler->on_offer(offer.assignment);
    std::optional<DeclineReason> decline = co_await std::move(asking);
    auto sending = outbound.send(
        WorkerToServer(OfferDecisionFrame{kEnvelopeVersion, offer.assignment.run_id, decline}));
    if (auto sent = co_await std::move(sending); !sent) {
      VORNEK_WARN(kWorkerTarget, "failed to send OfferDecision",
                  field("error", "worker outbox closed: " + sent.error().message()));
    } else if (!decline) {
      spawn_assignment(std::move(offer.assignment));
    }
  }

  Awaitable<void> cancelled(common::Uuid run_id) {
    std::optional<runtime::CancellationToken> token;
    {
      std::lock_guard lock(shared->mutex);
      if (auto found = shared->in_flight.find(run_id); found != shared->in_flight.end()) {
        token = found->second;
        shared->in_flight.erase(found);
      }
    }
    if (token) token->cancel();
    auto hook = handler->on_cancel(run_id);
    co_await std::move(hook);
  }

  Awaitable<void> drain(bool immediate) {
    draining = true;
    if (immediate) {
      std::vector<runtime::CancellationToken> tokens;
      {
        std::lock_guard lock(shared->mutex);
        for (const auto& [id, token] : shared->in_flight) tokens.push_back(token);
      }
      for (const auto& token : tokens) token.cancel();
    }
    auto hook = handler->on_drain(immediate);
    co_await std::move(hook);
  }

  void answered(InputResponseFrame response) {
    std::optional<runtime::OneshotSender<nlohmann::json>> waiter;
    {
      std::lock_guard lock(shared->mutex);
      if (auto found = shared->pending_inputs.find(response.request_id);
          found != shared->pending_inputs.end()) {
        waiter.emplace(std::move(found->second));
        shared->pending_inputs.erase(found);
      }
    }
    if (waiter) {
      waiter->send(answer_of(response.response_json));
    } else {
      VORNEK_DEBUG(
          kWorkerTarget, "received InputResponse with no pending request (late/duplicate?)",
          field("request_id", response.request_id), field("run_id", response.run_id.to_string()));
    }
  }

  // Serves the session until its stream ends, the worker shuts down or a drain completes (true).
  Awaitable<bool> serve(runtime::UnboundedReceiver<Inbound>& inbox) {
    for (;;) {
      if (shared->shutdown.is_cancelled()) co_return false;
      auto waiting = inbox.recv();
      std::optional<Inbound> inbound = co_await std::move(waiting);
      if (shared->shutdown.is_cancelled() || !inbound) co_return false;
      if (const auto* status = std::get_if<h2::CallStatus>(&*inbound)) {
        if (!status->ok()) {
          VORNEK_WARN(kWorkerTarget, "inbound stream error; disconnecting",
                      field("error", peer::grpc_status_text(status->code, status->message)));
        }
        co_return false;
      }
      if (const auto* message = std::get_if<Bytes>(&*inbound)) {
        std::optional<ServerToWorker> frame = frame_of(*message);
        if (!frame) continue;
        auto handling = handle(std::move(*frame));
        co_await std::move(handling);
      }
      if (drained()) co_return true;
    }
  }

  // Every task of the session stops, and none is counted any more.
  void stop() {
    session.cancel();
    {
      std::lock_guard lock(shared->mutex);
      shared->in_flight.clear();
    }
    shared->in_flight_count.store(0);
  }

  Awaitable<void> handle(ServerToWorker frame) {
    if (auto* assignment = std::get_if<Assignment>(&frame)) {
      spawn_assignment(std::move(*assignment));
    } else if (auto* offer = std::get_if<Offer>(&frame)) {
      auto deciding = offered(std::move(*offer));
      co_await std::move(deciding);
    } else if (const auto* cancel = std::get_if<CancelFrame>(&frame)) {
      auto cancelling = cancelled(cancel->run_id);
      co_await std::move(cancelling);
    } else if (const auto* drain_frame = std::get_if<DrainFrame>(&frame)) {
      auto draining_now = drain(drain_frame->immediate);
      co_await std::move(draining_now);
    } else if (auto* response = std::get_if<InputResponseFrame>(&frame)) {
      answered(std::move(*response));
    } else if (auto* key = std::get_if<KeyResponseFrame>(&frame)) {
      shared->keys->on_key_response(std::move(*key));
    } else {
      VORNEK_WARN(kWorkerTarget, "ignoring late Welcome/Reject mid-session");
    }
  }
};

// The session's call headers: the bearer's, when one is configured.
std::expected<std::vector<std::pair<std::string, std::string>>, ControlPlaneError> session_metadata(
    const WorkerConfig& config) {
  std::vector<std::pair<std::string, std::string>> metadata;
  if (auto bearer = bearer_value(config.bearer_token)) {
    if (!bearer_value_sendable(*bearer)) {
      return std::unexpected(ControlPlaneError::unauthenticated(
          "invalid bearer header: failed to parse metadata value"));
    }
    metadata.emplace_back("authorization", bearer->expose());
  }
  return metadata;
}

// The queue closes, so that later sends fail at once. What was queued before still goes out (a
// drained session's last results), unless the stream will not take it within the flush limit;
// then the call ends.
Awaitable<void> flush_and_end(OutboundSender& outbound, h2::GrpcStream& stream,
                              const runtime::JoinHandle<void>& writer) {
  outbound.close();
  auto flushing = runtime::timeout(kFlushLimit, writer.join());
  auto flushed = co_await std::move(flushing);
  stream.cancel();
  if (!flushed) {
    auto joining = writer.join();
    (void)co_await std::move(joining);
  }
}

}  // namespace

Awaitable<std::expected<SessionEnd, ControlPlaneError>> WorkerSession::run(
    std::shared_ptr<AssignmentHandler> handler) {
  if (auto fault = interval_fault(config_)) co_return std::unexpected(std::move(*fault));
  auto endpoint = session_endpoint(config_);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto connecting = h2::GrpcStream::connect(*endpoint, tls_context_);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    VORNEK_DEBUG(kWorkerTarget, "worker connection failed", field("error", connected.error()));
    co_return std::unexpected(ControlPlaneError::transport("connect: transport error"));
  }
  std::shared_ptr<h2::GrpcStream> stream = std::move(*connected);

  auto [out_tx, out_rx] = runtime::bounded_channel<WorkerToServer>(kOutboundCapacity);
  auto queueing = out_tx.send(WorkerToServer(hello_of(config_)));
  if (auto queued = co_await std::move(queueing); !queued)
    co_return std::unexpected(ControlPlaneError::transport("outbound channel closed before Hello"));

  auto metadata = session_metadata(config_);
  if (!metadata) {
    stream->cancel();
    co_return std::unexpected(std::move(metadata.error()));
  }
  auto [in_tx, in_rx] = runtime::unbounded_channel<Inbound>();
  // The server done, the writer stops: its frames would go nowhere.
  stream->start(
      kSessionMethod, std::move(*metadata),
      [in_tx](Bytes message) { (void)in_tx.send(Inbound(std::move(message))); },
      [in_tx, out_tx](h2::CallStatus status) mutable {
        out_tx.close();
        (void)in_tx.send(Inbound(std::move(status)));
      });
  auto rt = runtime::Runtime::current();
  // On the session's own loop, as the stream's tasks are: for a worker started on the JavaScript
  // thread, a result goes from its handler into the socket without another thread.
  auto writer = runtime::spawn(*rt, write_frames(WriterHold(stream), std::move(out_rx)));
  // However the session ends, also when its task is destroyed unfinished (its environment went
  // away), the queue closes and the call is cancelled: the stream never outlives the session, so
  // the control plane never keeps a worker that nobody serves.
  struct CallCancel {
    h2::GrpcStream& stream;
    OutboundSender outbound;
    ~CallCancel() {
      outbound.close();
      stream.cancel();
    }
  } cancel_call{*stream, out_tx};

  // A shutdown reaches the session from here on, also while it waits for Welcome: a control plane
  // that never answers must not hold the worker's end.
  auto on_shutdown = shared_->shutdown.on_cancel([in_tx] { (void)in_tx.send(Inbound(Wake{})); });
  auto first_wait = in_rx.recv();
  std::optional<Inbound> first = co_await std::move(first_wait);
  auto welcome = welcome_of(first);
  if (!welcome) co_return std::unexpected(std::move(welcome.error()));
  if (!*welcome) co_return SessionEnd::Closed;
  VORNEK_INFO(kWorkerTarget, "worker session established",
              field("session_id", (*welcome)->session_id.to_string()),
              field("negotiated_envelope_version", (*welcome)->negotiated_envelope_version));
  register_keys(config_, *shared_, out_tx);

  // The frames hold the session's token: every assignment of this session is a child of it, so
  // the teardown reaches replaced tasks of a repeated run id too.
  SessionFrames frames{config_, shared_, std::move(handler), out_tx, in_tx, {}, rt};
  auto heartbeat = runtime::spawn(*rt, beat(config_.admission, config_.heartbeat_interval,
                                            config_.vram_source, shared_, out_tx, frames.session));
  auto serving = frames.serve(in_rx);
  const bool drained = co_await std::move(serving);

  // Teardown: every task of the session stops, its queued frames are flushed.
  frames.stop();
  auto ending = flush_and_end(out_tx, *stream, writer);
  co_await std::move(ending);
  auto beating = heartbeat.join();
  (void)co_await std::move(beating);
  co_return drained ? SessionEnd::Drained : SessionEnd::Closed;
}

Awaitable<std::expected<void, ControlPlaneError>> WorkerSession::run_reconnecting(
    std::shared_ptr<AssignmentHandler> handler) {
  std::uint32_t attempts = 0;
  for (;;) {
    auto running = run(handler);
    auto ended = co_await std::move(running);
    if (ended && (*ended == SessionEnd::Drained || shared_->shutdown.is_cancelled()))
      co_return std::expected<void, ControlPlaneError>();
    // A session that reached its frame loop starts the count afresh: only failures in a row
    // stretch the back-off, so a worker's wait after a cut stream does not grow with the number
    // of cuts in its lifetime (after six it would wait 30 s each time).
    if (ended) attempts = 0;
    const std::uint32_t attempt = attempts++;
    const auto& backoff = config_.reconnect;
    if (backoff.max_attempts && attempts >= *backoff.max_attempts) {
      if (!ended) co_return std::unexpected(std::move(ended.error()));
      co_return std::unexpected(ControlPlaneError::transport(
          "reconnect exhausted after " + std::to_string(*backoff.max_attempts) + " attempts"));
    }
    const auto delay = backoff.delay(attempt);
    // delay() is never negative.
    const auto delay_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    if (ended) {
      VORNEK_WARN(kWorkerTarget, "worker disconnected; reconnecting", field("attempt", attempts),
                  field("backoff_ms", delay_ms));
    } else {
      VORNEK_WARN(kWorkerTarget, "worker connection error; retrying", field("attempt", attempts),
                  field("error", ended.error().message()), field("backoff_ms", delay_ms));
    }
    // The back-off ends early when the worker shuts down.
    auto sleeping = runtime::timeout(delay, shared_->shutdown.cancelled());
    if (auto stopped = co_await std::move(sleeping); stopped)
      co_return std::expected<void, ControlPlaneError>();
  }
}

}  // namespace vornek::controlplane
