/*
 * Carries each request over a generic gRPC stub: a record is encoded, wrapped in the envelope and
 * sent as one byte buffer, and answers come back through the same layers in reverse. Single
 * exchanges pass through unary() and event streams through open_stream(); both attach the bearer,
 * take the channel's mutex, wait until the channel is ready and only then start the call. gRPC's
 * callbacks run on its own threads and hand their results to the waiting coroutine through a
 * oneshot or an unbounded channel. A fault travels as a Failure until the calling method turns it
 * into its own error type.
 */
#include "controlplane/client.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <asio/awaitable.hpp>

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <variant>

#include "codec/record.hpp"
#include "codec/text_writer.hpp"
#include "common/utf8.hpp"
#include "controlplane/byte_buffers.hpp"
#include "controlplane/envelope.hpp"
#include "peer/grpc_calls.hpp"
#include "peer/grpc_channel.hpp"
#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"

namespace vornek::controlplane {

using core::AnyError;
using core::WorkflowError;
using runtime::Awaitable;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The generic stub has no generated methods, so each call names its full path: a slash, the
// package and service, a slash, the method.
constexpr const char* kSubmit = "/vornek.controlplane.v1.VornekControlPlane/SubmitWorkflow";
constexpr const char* kCancel = "/vornek.controlplane.v1.VornekControlPlane/CancelWorkflow";
constexpr const char* kDescribe = "/vornek.controlplane.v1.VornekControlPlane/DescribeWorkflow";
constexpr const char* kListWorkers = "/vornek.controlplane.v1.VornekControlPlane/ListWorkers";
constexpr const char* kSubscribeRun =
    "/vornek.controlplane.v1.VornekControlPlane/SubscribeRunEvents";
constexpr const char* kSubscribeAll = "/vornek.controlplane.v1.VornekControlPlane/SubscribeAll";
constexpr const char* kDrain = "/vornek.controlplane.v1.VornekControlPlane/DrainWorker";
constexpr const char* kRespond = "/vornek.controlplane.v1.VornekControlPlane/RespondToInput";

constexpr std::string_view kBadBearer = "invalid bearer header: failed to parse metadata value";

// Indexed by gRPC's numeric status code, 0 to 16, so the order is fixed: 5 gives "NotFound" and 14
// gives "Unavailable".
constexpr std::array<std::string_view, 17> kCodeNames = {
    "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

std::string_view code_name(int code) {
  // A code outside the table, such as -1 or 17, reads as "Unknown" instead of indexing past its
  // ends.
  if (code < 0 || code >= static_cast<int>(kCodeNames.size())) return "Unknown";
  return kCodeNames[static_cast<std::size_t>(code)];
}

//! One JSON value, blanks around it allowed; the reader bounds its nesting.
std::expected<codec::JsonValue, WorkflowError> parse_json(std::string_view text) {
  auto value = codec::from_text<codec::JsonValue>(text);
  if (!value)
    return std::unexpected(WorkflowError::serialization(AnyError(std::move(value.error()))));
  return std::move(*value);
}

std::string compact_json(const codec::JsonValue& value) {
  std::string out;
  codec::append_json(out, value);
  return out;
}

WorkflowError other(std::string text) {
  return WorkflowError::other(AnyError::from_message(std::move(text)));
}

std::expected<RunInfo, WorkflowError> to_run_info(RunInfoWire wire) {
  RunInfo out;
  out.run_id = wire.run_id;
  out.status = wire.status;
  out.started_at_ms = wire.started_at_ms;
  out.last_event_at_ms = wire.last_event_at_ms;
  out.completed_at_ms = wire.completed_at_ms;
  out.assigned_to = std::move(wire.assigned_to);
  out.error = std::move(wire.error);
  // Empty bytes mean that the run has no output and must not reach the parser, since they are not
  // JSON. Bytes that are present but do not parse fail the whole conversion, although the other
  // fields were read.
  if (!wire.output_json.empty()) {
    auto output = parse_json(wire.output_json);
    if (!output) return std::unexpected(std::move(output.error()));
    out.output = std::move(*output);
  }
  return out;
}

WorkerInfo to_worker_info(WorkerInfoWire wire) {
  // The initialisers are positional, so they must follow the order of WorkerInfo's members.
  return WorkerInfo{
      std::move(wire.node_id), std::move(wire.capabilities), std::move(wire.tags), wire.admission,
      wire.in_flight,          std::move(wire.load),         wire.connected_at_ms};
}

// Puts the authorization header on the call; false when the value cannot be sent.
bool attach_bearer(grpc::ClientContext& context, const std::optional<common::SecretString>& token) {
  auto value = bearer_value(token);
  // Having no token is no failure: the call goes out without the header. Only a value that exists
  // and cannot be sent gives false.
  if (!value) return true;
  if (!bearer_value_sendable(*value)) return false;
  // Metadata counts only when it is added before the call starts, and gRPC wants its keys in lower
  // case.
  context.AddMetadata("authorization", value->expose());
  return true;
}

// A stream's messages and its end, as its reactor hands them over.
using StreamItem = std::variant<Bytes, grpc::Status>;

}  // namespace

// ---- the bearer rule ----

std::optional<common::SecretString> bearer_value(const std::optional<common::SecretString>& token) {
  if (token) return common::SecretString("Bearer " + token->expose());
  const char* env = std::getenv("VORNEK_PEER_TOKEN");
  // A variable that is not UTF-8 counts as no token, so the call goes without a header. One that
  // is UTF-8 but holds a letter beyond ASCII passes here, fails bearer_value_sendable() and ends
  // the call as BadBearer.
  if (env == nullptr || *env == '\0' || !common::utf8_valid(env)) return std::nullopt;
  return common::SecretString(std::string("Bearer ") + env);
}

bool bearer_value_sendable(const common::SecretString& value) {
  for (const unsigned char c : value.expose()) {
    // The blank after "Bearer" is 0x20, the lowest byte that passes. A line feed (0x0A) left at
    // the end of a token refuses the whole value, as does 0x7F.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// ---- the channel ----

struct ControlPlaneClient::Channel {
  std::shared_ptr<grpc::Channel> channel;
  // Null until connect() has seen the channel connected; unary() and open_stream() use it without
  // a check.
  std::unique_ptr<grpc::GenericStub> stub;
  runtime::Mutex mutex;  // one exchange at a time, waiters in the order they asked
};

// How an exchange failed, kept neutral because unary() and open_stream() serve methods with two
// different error types. The method picks the form: typed() for a WorkflowError, stub_level() for
// a ControlPlaneError.
struct ControlPlaneClient::Failure {
  enum class Kind : std::uint8_t { BadBearer, Status, Decode } kind;
  // Means something only for Kind::Status; the other two kinds leave it 0.
  int code = 0;
  std::string text;  //!< the status message, or what could not be decoded

  static Failure bad_bearer() { return {Kind::BadBearer, 0, {}}; }
  static Failure status(int code, std::string message) {
    return {Kind::Status, code, std::move(message)};
  }
  static Failure decode(std::string text) { return {Kind::Decode, 0, std::move(text)}; }

  //! As a typed call reports it.
  WorkflowError typed() const {
    switch (kind) {
      case Kind::BadBearer:
        return other(std::string(kBadBearer));
      case Kind::Status:
        // Code 5 with the message "no such run" reads "control-plane RPC failed (code=NotFound):
        // no such run".
        return other("control-plane RPC failed (code=" + std::string(code_name(code)) +
                     "): " + text);
      case Kind::Decode:
        return other("compact decode failed: " + text);
    }
    // Each enumerator has returned above, so only a value outside the enum gets here; the return
    // keeps the function from running off its end.
    return other(text);
  }
  //! As a stub-level call reports it.
  ControlPlaneError stub_level() const {
    // Only a bearer refused on this side becomes an unauthenticated error. A server's own
    // UNAUTHENTICATED status arrives as Kind::Status and is reported as a transport error.
    switch (kind) {
      case Kind::BadBearer:
        return ControlPlaneError::unauthenticated(std::string(kBadBearer));
      case Kind::Status:
        return ControlPlaneError::transport(peer::grpc_status_text(code, text));
      case Kind::Decode:
        return ControlPlaneError::transport(text);
    }
    return ControlPlaneError::transport(text);
  }
};

ControlPlaneClient::ControlPlaneClient(std::unique_ptr<Channel> channel,
                                       std::optional<common::SecretString> bearer_token)
    : channel_(std::move(channel)), bearer_token_(std::move(bearer_token)) {}

// Defined here because the unique_ptr needs the complete Channel to delete it, and the header only
// declares that type.
ControlPlaneClient::~ControlPlaneClient() = default;

Awaitable<std::expected<std::unique_ptr<ControlPlaneClient>, ControlPlaneError>>
ControlPlaneClient::connect(std::string endpoint, std::optional<peer::ClientTlsSettings> tls,
                            std::optional<common::SecretString> bearer_token) {
  // The parse is told whether TLS is wanted because a fault can depend on it: a Unix socket is
  // refused as TlsOnUnix.
  auto parsed = peer::parse_channel_endpoint(endpoint, tls.has_value());
  if (!parsed) {
    switch (parsed.error()) {
      case peer::EndpointFault::InvalidUri:
        co_return std::unexpected(
            ControlPlaneError::transport("invalid endpoint URI: invalid URI"));
      case peer::EndpointFault::TlsOnUnix:
        co_return std::unexpected(
            ControlPlaneError::tls("cannot apply TLS config for unix domain socket"));
      case peer::EndpointFault::Unsupported:
        co_return std::unexpected(ControlPlaneError::transport("connect: transport error"));
    }
  }
  auto channel = std::make_unique<Channel>();
  channel->channel = peer::open_keepalive_channel(*parsed, tls ? &*tls : nullptr);
  auto waiting = peer::wait_connected(channel->channel);
  if (!co_await std::move(waiting))
    co_return std::unexpected(ControlPlaneError::transport("connect: transport error"));
  channel->stub = std::make_unique<grpc::GenericStub>(channel->channel);
  // The token is stored unchecked, so one that cannot be sent shows at the first call and not at
  // connect().
  co_return std::make_unique<ControlPlaneClient>(std::move(channel), std::move(bearer_token));
}

// ---- unary calls ----

namespace {

// What gRPC reads and writes during a call. The coroutine and the completion callback share it, so
// the context and both buffers stay alive until gRPC is done, even if the waiting coroutine is
// destroyed earlier.
struct UnaryState {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
};

// Under the client's lock: the channel is connected, or (re)connects now.
Awaitable<bool> channel_ready(std::shared_ptr<grpc::Channel> channel) {
  // Passing false asks for the state without starting a connection. A ready channel skips the
  // wait; an idle or failed one goes on to wait_connected().
  if (channel->GetState(false) == GRPC_CHANNEL_READY) co_return true;
  auto waiting = peer::wait_connected(std::move(channel));
  co_return co_await std::move(waiting);
}

}  // namespace

Awaitable<std::expected<Bytes, ControlPlaneClient::Failure>> ControlPlaneClient::unary(
    const char* method, Bytes payload) {
  auto state = std::make_shared<UnaryState>();
  // Checked before the lock is asked for, so a token that cannot be sent fails at once instead of
  // queueing behind other calls.
  if (!attach_bearer(state->context, bearer_token_))
    co_return std::unexpected(Failure::bad_bearer());
  state->request = to_byte_buffer(wrap_payload(payload));
  auto locking = channel_->mutex.lock();
  auto guard = co_await std::move(locking);
  auto readying = channel_ready(channel_->channel);
  // No call has been started at this point. A typed method reports this as "control-plane RPC
  // failed (code=Unknown): Service was not ready: transport error".
  if (!co_await std::move(readying)) {
    co_return std::unexpected(
        Failure::status(grpc::StatusCode::UNKNOWN, "Service was not ready: transport error"));
  }
  auto [sender, receiver] = runtime::oneshot<grpc::Status>();
  // gRPC completes the call on a thread of its own; the status travels to this task.
  auto done = [state, sender = std::make_shared<runtime::OneshotSender<grpc::Status>>(std::move(
                          sender))](grpc::Status status) { sender->send(std::move(status)); };
  // gRPC holds the callback as a std::function, which must be copyable; the shared_ptr around the
  // sender lets the lambda be copied.
  channel_->stub->UnaryCall(&state->context, method, grpc::StubOptions(), &state->request,
                            &state->response, std::move(done));
  auto receiving = receiver.recv();
  std::optional<grpc::Status> status = co_await std::move(receiving);
  guard.unlock();
  if (!status)
    co_return std::unexpected(
        Failure::status(grpc::StatusCode::UNKNOWN, "call ended without a status"));
  if (!status->ok())
    co_return std::unexpected(Failure::status(status->error_code(), status->error_message()));
  // The response buffer means something only after an OK status, so it is read after that check.
  const Bytes message = from_byte_buffer(state->response);
  auto inner = unwrap_payload(message);
  if (!inner)
    co_return std::unexpected(Failure::decode(std::string(envelope_fault_text(inner.error()))));
  // Copied into a vector of its own, because message ends with this coroutine and a view into it
  // would dangle.
  co_return Bytes(inner->begin(), inner->end());
}

// Shared by submit, cancel and describe, which all answer with a RunInfoWire. It can fail in three
// places: the exchange, the compact decoding, and to_run_info(), when the run's output is not
// JSON.
Awaitable<std::expected<RunInfo, WorkflowError>> ControlPlaneClient::run_info_call(
    const char* method, Bytes payload) {
  auto calling = unary(method, std::move(payload));
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(answer.error().typed());
  auto wire = from_compact<RunInfoWire>(*answer);
  if (!wire) co_return std::unexpected(Failure::decode(wire.error().message()).typed());
  co_return to_run_info(std::move(*wire));
}

Awaitable<std::expected<RunInfo, WorkflowError>> ControlPlaneClient::submit_workflow(
    SubmitWorkflowArgs args) {
  SubmitWorkflowRequest request;
  request.workflow_name = std::move(args.workflow_name);
  request.workflow_version = args.workflow_version;
  // The input crosses as JSON text inside the compact record, the way output_json and data_json
  // come back.
  request.input_json = compact_json(args.input);
  request.required_tags = std::move(args.required_tags);
  // No key is made up when the caller gives none, so nothing here ties a repeated submit to the
  // first one.
  request.idempotency_key = std::move(args.idempotency_key);
  request.deadline_ms = args.deadline_ms;
  request.wait_for_worker = args.wait_for_worker;
  request.resource_hint = args.resource_hint;
  auto calling = run_info_call(kSubmit, to_compact(request));
  co_return co_await std::move(calling);
}

Awaitable<std::expected<RunInfo, WorkflowError>> ControlPlaneClient::cancel_workflow(
    common::Uuid run_id) {
  // Cancelling, describing and subscribing to a run send the same RunIdRequest; only the method
  // path tells the server which is meant.
  auto calling = run_info_call(kCancel, to_compact(RunIdRequest{kEnvelopeVersion, run_id}));
  co_return co_await std::move(calling);
}

Awaitable<std::expected<RunInfo, WorkflowError>> ControlPlaneClient::describe_workflow(
    common::Uuid run_id) {
  auto calling = run_info_call(kDescribe, to_compact(RunIdRequest{kEnvelopeVersion, run_id}));
  co_return co_await std::move(calling);
}

Awaitable<std::expected<std::vector<WorkerInfo>, WorkflowError>>
ControlPlaneClient::list_workers() {
  auto calling = unary(kListWorkers, to_compact(ListWorkersRequest{}));
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(answer.error().typed());
  // The workers decode as one record, so a single entry that cannot be read fails the whole list.
  auto wire = from_compact<ListWorkersResponse>(*answer);
  if (!wire) co_return std::unexpected(Failure::decode(wire.error().message()).typed());
  std::vector<WorkerInfo> out;
  out.reserve(wire->workers.size());
  for (auto& worker : wire->workers) out.push_back(to_worker_info(std::move(worker)));
  co_return out;
}

Awaitable<std::expected<void, ControlPlaneError>> ControlPlaneClient::drain_worker(
    std::string node_id, bool immediate) {
  auto calling = unary(
      kDrain, to_compact(DrainWorkerRequest{kEnvelopeVersion, std::move(node_id), immediate}));
  auto answer = co_await std::move(calling);
  // A Decode failure arises only after an OK status: the server has answered the request and just
  // its envelope did not read. That counts as success here, while a bad bearer, a channel that is
  // not ready or a failed status is returned.
  if (!answer && answer.error().kind != Failure::Kind::Decode)
    co_return std::unexpected(answer.error().stub_level());
  co_return std::expected<void, ControlPlaneError>();
}

Awaitable<std::expected<void, ControlPlaneError>> ControlPlaneClient::respond_to_input(
    common::Uuid run_id, std::string request_id, codec::JsonValue response) {
  RespondToInputRequest request{kEnvelopeVersion, run_id, std::move(request_id),
                                compact_json(response)};
  auto calling = unary(kRespond, to_compact(request));
  auto answer = co_await std::move(calling);
  // The answer's payload means nothing to this call, so it is not read.
  if (!answer && answer.error().kind != Failure::Kind::Decode)
    co_return std::unexpected(answer.error().stub_level());
  co_return std::expected<void, ControlPlaneError>();
}

// ---- server streams ----

struct RunEventStream::Call final : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
  // gRPC uses the context and the buffers until OnDone, so they are members of the call and share
  // its lifetime.
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  // One buffer serves every read, so a message must be copied out before the next read starts.
  grpc::ByteBuffer incoming;
  // Fed by the callbacks on gRPC's threads; the receiver is emptied by next() and next_if_ready()
  // on the reader's side.
  runtime::UnboundedSender<StreamItem> sender;
  runtime::UnboundedReceiver<StreamItem> receiver;
  std::shared_ptr<Call> self;      // gRPC's hold on the call, dropped once it is done
  std::optional<StreamItem> held;  // the end, taken by next_if_ready() for next() to answer

  // Guards started, which both OnReadInitialMetadataDone and OnDone can use up.
  std::mutex start_mutex;
  std::optional<runtime::OneshotSender<std::optional<grpc::Status>>> started;

  Call(runtime::UnboundedSender<StreamItem> tx, runtime::UnboundedReceiver<StreamItem> rx)
      : sender(std::move(tx)), receiver(std::move(rx)) {}

  // The stream has started (none) or ended before it did (the status); told once.
  void signal_started(std::optional<grpc::Status> status) {
    std::lock_guard lock(start_mutex);
    // The first signal uses up the sender. In a normal stream the metadata sends none, and
    // OnDone's later signal finds started empty and does nothing.
    if (!started) return;
    started->send(std::move(status));
    started.reset();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    // When ok is false the signal is left to OnDone, which has the status that explains why the
    // stream did not start.
    if (ok) signal_started(std::nullopt);
  }
  void OnReadDone(bool ok) override {
    // A failed read means that no more messages come. Nothing is queued for it, because OnDone
    // adds the end with its status.
    if (!ok) return;
    (void)sender.send(StreamItem(from_byte_buffer(incoming)));
    // Comes after the copy, since it gives the buffer back to gRPC. Reading goes on whether or not
    // the last message was taken, so unread messages wait in the unbounded channel.
    StartRead(&incoming);
  }
  void OnDone(const grpc::Status& status) override {
    // The order matters: the signal wakes an open_stream() that is still waiting for the start,
    // the status then queues behind the messages so that they are delivered first, and the channel
    // closes last.
    signal_started(status);
    (void)sender.send(StreamItem(status));
    sender.close();
    // Moved into a local rather than reset, so the reference is released when the function
    // returns, after the last use of a member.
    auto keep = std::move(self);  // this object may end with it
  }
};

RunEventStream::RunEventStream(std::shared_ptr<Call> call) : call_(std::move(call)) {}
RunEventStream::RunEventStream(RunEventStream&&) noexcept = default;
RunEventStream& RunEventStream::operator=(RunEventStream&&) noexcept = default;

RunEventStream::~RunEventStream() {
  // Null after a move, when another stream owns the call. TryCancel() only asks for the end:
  // OnDone still follows, and the call's own reference keeps it alive until then.
  if (call_) call_->context.TryCancel();
}

namespace {

using EventItem = std::expected<RunEvent, WorkflowError>;

// One message of a run-event stream, read.
EventItem read_event(const Bytes& message) {
  // The layers come off in turn: the envelope, the compact record, then the JSON text in
  // data_json. A fault in one of them makes this message an error item and touches no stream
  // state.
  auto payload = unwrap_payload(message);
  if (!payload) {
    return std::unexpected(other("compact decode of RunEventWire: " +
                                 std::string(envelope_fault_text(payload.error()))));
  }
  auto wire = from_compact<RunEventWire>(*payload);
  if (!wire)
    return std::unexpected(other("compact decode of RunEventWire: " + wire.error().message()));
  // Unlike a run's output, an event always has data: empty is not JSON.
  auto data = parse_json(wire->data_json);
  if (!data) return std::unexpected(std::move(data.error()));
  return RunEvent{wire->run_id, std::move(wire->event_type), std::move(*data), wire->timestamp_ms};
}

}  // namespace

Awaitable<std::optional<std::expected<RunEvent, WorkflowError>>> RunEventStream::next() {
  using Item = std::optional<EventItem>;
  if (ended_ || !call_) co_return Item();
  // A held end has already left the channel, so it must be answered before the receiver is asked
  // again; otherwise the status would be lost.
  std::optional<StreamItem> item = std::exchange(call_->held, std::nullopt);
  if (!item) {
    auto receiving = call_->receiver.recv();
    item = co_await std::move(receiving);
  }
  // A receive that yields nothing counts as a plain end, without an error.
  if (!item) {
    ended_ = true;
    co_return Item();
  }
  if (const auto* status = std::get_if<grpc::Status>(&*item)) {
    // Set before either answer, so a failed status is reported once: this call returns the error
    // and the next one returns none.
    ended_ = true;
    if (status->ok()) co_return Item();
    co_return Item(std::unexpected(
        other("control-plane RPC failed (code=" + std::string(code_name(status->error_code())) +
              "): " + status->error_message())));
  }
  co_return Item(read_event(std::get<Bytes>(*item)));
}

std::optional<std::expected<RunEvent, WorkflowError>> RunEventStream::next_if_ready() {
  // A held item is the stream's end, so there is nothing more to fetch until next() has taken it.
  if (ended_ || !call_ || call_->held) return std::nullopt;
  auto item = call_->receiver.try_recv();
  if (!item) return std::nullopt;
  if (const auto* message = std::get_if<Bytes>(&*item)) return read_event(*message);
  // With two messages and the status queued, two calls return events, the third stores the status
  // here and returns none, and next() then answers it.
  call_->held = std::move(*item);
  return std::nullopt;
}

Awaitable<std::expected<std::shared_ptr<RunEventStream::Call>, ControlPlaneClient::Failure>>
ControlPlaneClient::open_stream(const char* method, Bytes payload) {
  auto [tx, rx] = runtime::unbounded_channel<StreamItem>();
  auto call = std::make_shared<RunEventStream::Call>(std::move(tx), std::move(rx));
  if (!attach_bearer(call->context, bearer_token_))
    co_return std::unexpected(Failure::bad_bearer());
  call->request = to_byte_buffer(wrap_payload(payload));
  auto [started_tx, started_rx] = runtime::oneshot<std::optional<grpc::Status>>();
  // In place before StartCall(), because a callback may signal from another thread as soon as the
  // call runs.
  call->started.emplace(std::move(started_tx));
  auto locking = channel_->mutex.lock();
  auto guard = co_await std::move(locking);
  auto readying = channel_ready(channel_->channel);
  if (!co_await std::move(readying)) {
    co_return std::unexpected(
        Failure::status(grpc::StatusCode::UNKNOWN, "Service was not ready: transport error"));
  }
  // gRPC keeps only a raw pointer to the reactor, so the call holds itself until OnDone. This is
  // set after the last early return: without a started call no OnDone would come, and the
  // reference to itself would never be dropped.
  call->self = call;
  channel_->stub->PrepareBidiStreamingCall(&call->context, method, grpc::StubOptions(), call.get());
  // A server stream is, on the wire, a two-way call whose client sends one message and closes its
  // side, which this write does. The write and the first read are set up before StartCall() and
  // begin with it.
  call->StartWriteLast(&call->request, grpc::WriteOptions());
  call->StartRead(&call->incoming);
  call->StartCall();
  auto waiting = started_rx.recv();
  auto started = co_await std::move(waiting);
  guard.unlock();
  // Only a failed status that came before the start is an error here. A stream that ended early
  // with OK is still returned, and its next() gives none once the queued messages are read.
  if (started && *started && !(*started)->ok()) {
    co_return std::unexpected(
        Failure::status((*started)->error_code(), (*started)->error_message()));
  }
  co_return call;
}

Awaitable<std::expected<RunEventStream, WorkflowError>> ControlPlaneClient::subscribe_run_events(
    common::Uuid run_id) {
  auto opening = open_stream(kSubscribeRun, to_compact(RunIdRequest{kEnvelopeVersion, run_id}));
  auto call = co_await std::move(opening);
  if (!call) co_return std::unexpected(call.error().typed());
  co_return RunEventStream(std::move(*call));
}

Awaitable<std::expected<RunEventStream, ControlPlaneError>> ControlPlaneClient::subscribe_all(
    std::vector<std::string> required_tags) {
  auto opening = open_stream(
      kSubscribeAll, to_compact(SubscribeAllRequest{kEnvelopeVersion, std::move(required_tags)}));
  auto call = co_await std::move(opening);
  // Only a failure to open is a ControlPlaneError. Once the stream is returned, its later faults
  // come from next() as WorkflowError items, as they do for a single run.
  if (!call) co_return std::unexpected(call.error().stub_level());
  co_return RunEventStream(std::move(*call));
}

}  // namespace vornek::controlplane
