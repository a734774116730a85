#include "controlplane/model_server/model_client.hpp"

#include <grpcpp/grpcpp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <asio/awaitable.hpp>

#include <deque>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/grpc_completion_thread.hpp"
#include "common/grpc_process.hpp"
#include "peer/grpc_calls.hpp"
#include "peer/grpc_channel.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "vornek/modelserver/v1/model_server.grpc.pb.h"

// g++ 12 inlines Asio's coroutine-frame allocator into these coroutines and then takes the
// frame's class-specific operator delete for a mismatch with the ::operator new inside it; they
// do pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vornek::controlplane::model_server {

namespace pb = ::vornek::modelserver::v1;
using runtime::Awaitable;

struct ModelClient::Channel {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::VornekModelServer::Stub> stub;
};

namespace {

ControlPlaneError status_error(const grpc::Status& status) {
  return ControlPlaneError::transport(
      peer::grpc_status_text(status.error_code(), status.error_message()));
}

// The gRPC target of an endpoint: "http(s)://host[:port][/path]" as a DNS target (given bare,
// gRPC would read an authority such as "unix:name" as a target of its own scheme), "unix:path"
// as the socket it names.
struct Target {
  std::string name;
  bool unix_socket = false;
  bool https = false;
};

std::expected<Target, ControlPlaneError> target_of(std::string_view endpoint) {
  auto invalid = [] {
    return std::unexpected(ControlPlaneError::transport("invalid endpoint URI: invalid URI"));
  };
  if (endpoint.empty() || endpoint.find_first_of(" \t\r\n\f\v\"<>\\^`{|}") != std::string::npos)
    return invalid();
  if (endpoint.starts_with("unix:")) {
    if (endpoint.size() == 5) return invalid();
    return Target{std::string(endpoint), true, false};
  }
  const auto scheme_end = endpoint.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return invalid();
  const std::string_view scheme = endpoint.substr(0, scheme_end);
  for (char c : scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return invalid();
  }
  std::string_view authority = endpoint.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return invalid();
  Target target;
  target.https = scheme == "https";
  if (!target.https && scheme != "http")
    return std::unexpected(ControlPlaneError::transport("connect: transport error"));
  target.name = "dns:///";
  target.name += authority;
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    target.name += target.https ? ":443" : ":80";
  }
  return target;
}

// Whether OpenSSL reads a certificate (the first of a bundle) or a private key from a PEM text:
// material that does not parse is refused before gRPC tries a handshake with it.
bool certificate_parses(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  const bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

bool key_parses(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  const bool ok = key != nullptr;
  EVP_PKEY_free(key);
  BIO_free(bio);
  return ok;
}

std::expected<std::shared_ptr<grpc::ChannelCredentials>, ControlPlaneError> credentials(
    const Target& target, const std::optional<TlsMaterial>& tls) {
  if (!tls) return grpc::InsecureChannelCredentials();
  if (target.unix_socket)
    return std::unexpected(
        ControlPlaneError::tls("cannot apply TLS config for unix domain socket"));
  if (!certificate_parses(tls->ca_pem) ||
      (tls->identity &&
       (!certificate_parses(tls->identity->first) || !key_parses(tls->identity->second)))) {
    return std::unexpected(ControlPlaneError::tls("transport error"));
  }
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = tls->ca_pem;
  if (tls->identity) {
    options.pem_cert_chain = tls->identity->first;
    options.pem_private_key = tls->identity->second;
  }
  return grpc::SslCredentials(options);
}

// What the gRPC threads report of a streaming call to the task that drives it.
struct CallEvent {
  enum class Kind : std::uint8_t { Headers, Read, Wrote, Done };
  Kind kind;
  bool ok = false;
  Payload payload;      //!< Read: the message's payload
  grpc::Status status;  //!< Done
};

}  // namespace

// ---- server streams --------------------------------------------------------------------------

// The state of one server stream, driven through the process's completion thread
// (common/grpc_completion_thread.hpp) rather than grpc++'s callback threads: a stream of small
// messages reads twice as fast without their hand-over. What the thread reports goes to the
// reading task as CallEvents, in order: the headers, each message, then the status. The status is
// asked for only once the messages are over (or the call is cancelled with no read in flight),
// so that it comes after every message. The state keeps itself alive until gRPC is done with it.
struct PayloadStream::Call {
  using Operation = common::MemberCompletion<Call>;  //!< at most one of each kind in flight

  Call() {
    auto [sender, receiver] = runtime::unbounded_channel<CallEvent>();
    events.emplace(std::move(sender));
    inbox.emplace(std::move(receiver));
  }

  //! Sends the request and asks for the headers; `self` keeps the state until the end.
  void start(std::shared_ptr<Call> keep) {
    self = std::move(keep);
    reader->StartCall(started.tag());
    reader->ReadInitialMetadata(headers.tag());
  }

  // Reads go on from the completion thread while fewer than kReadAhead messages wait for the
  // reading side, or fewer than kSmallReadAhead that are small (together under
  // kReadAheadBytes), so that a stream of small messages is at hand in runs as long as the
  // iterator's steps; past that the reading side restarts them as it takes messages
  // (take_message), which bounds what waits. The next read starts only once this message is in
  // the inbox, whoever starts it: a read started before would let the next message overtake it.
  void on_read(bool ok) {
    if (!ok) {  // the messages are over: the status follows them
      {
        std::lock_guard lock(mutex);
        read_in_flight = false;
        reads_over = true;
      }
      finish();
      return;
    }
    // Copied out here, on the completion thread, in the form the reading side hands on.
    const std::string& bytes = response.payload();
    const auto size = static_cast<std::ptrdiff_t>(bytes.size());
    (void)events->send(
        CallEvent{CallEvent::Kind::Read, true, Payload(bytes.begin(), bytes.end()), {}});
    // The reading side may have taken the message already (the counts dipped below zero for it).
    bool go_on = false;
    bool stop = false;
    {
      std::lock_guard lock(mutex);
      ++queued;
      queued_bytes += size;
      go_on = !cancelled && may_read_on();
      read_in_flight = go_on;
      stop = cancelled;
    }
    if (go_on) reader->Read(&response, read.tag());
    if (stop) finish();
  }

  //! Whether another message may be read ahead of the reading side (under the lock).
  bool may_read_on() const {
    return queued < kReadAhead || (queued < kSmallReadAhead && queued_bytes < kReadAheadBytes);
  }

  //! Starts the first read (reading side).
  void start_reading() {
    reading = true;
    {
      std::lock_guard lock(mutex);
      read_in_flight = true;
    }
    reader->Read(&response, read.tag());
  }

  //! Counts a message of `bytes` as taken, and starts reading again if reading had paused.
  void take_message(std::size_t bytes) {
    bool restart = false;
    {
      std::lock_guard lock(mutex);
      --queued;
      queued_bytes -= static_cast<std::ptrdiff_t>(bytes);
      restart = !read_in_flight && !reads_over && !cancelled && may_read_on();
      if (restart) read_in_flight = true;
    }
    if (restart) reader->Read(&response, read.tag());
  }

  //! Cancels the call (reading side); with no read in flight, asks for the status here, since
  //! no completion will.
  void cancel() {
    context.TryCancel();
    bool finish_now = false;
    {
      std::lock_guard lock(mutex);
      cancelled = true;
      finish_now = headers_done && !read_in_flight;
    }
    if (finish_now) finish();
  }

  //! Asks for the status, once.
  void finish() {
    {
      std::lock_guard lock(mutex);
      if (std::exchange(finish_asked, true)) return;
    }
    reader->Finish(&status, finished.tag());
  }

  void on_started(bool) {
    start_done = true;
    release_if_done();
  }

  // A cancelled call's headers finish it as a failure's do. The stage is set before the reading
  // side hears of the headers: until then it starts no read, so none can be in flight here, and
  // a cancellation after it finishes the call itself.
  void on_headers(bool ok) {
    bool finish_now = false;
    {
      std::lock_guard lock(mutex);
      headers_done = true;
      finish_now = !ok || cancelled;
    }
    (void)events->send(CallEvent{CallEvent::Kind::Headers, ok, {}, {}});
    if (finish_now) finish();
  }

  void on_finished(bool) {
    (void)events->send(CallEvent{CallEvent::Kind::Done, false, {}, status});
    finish_done = true;
    release_if_done();
  }

  // The state goes once both the start and the status have completed: nothing else can be in
  // flight by then. Both run on the completion thread.
  void release_if_done() {
    if (!start_done || !finish_done) return;
    auto gone = std::move(self);
  }

  grpc::ClientContext context;
  pb::PayloadRequest request;
  pb::PayloadResponse response;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncReader<pb::PayloadResponse>> reader;
  Operation started{*this, &Call::on_started};
  Operation headers{*this, &Call::on_headers};
  Operation read{*this, &Call::on_read};
  Operation finished{*this, &Call::on_finished};
  std::optional<runtime::UnboundedSender<CallEvent>> events;
  std::optional<runtime::UnboundedReceiver<CallEvent>> inbox;
  std::shared_ptr<Call> self;  //!< until the start and the status have completed
  static constexpr int kReadAhead = 16;
  static constexpr int kSmallReadAhead = 64;  //!< as many as an iterator's step takes
  static constexpr std::ptrdiff_t kReadAheadBytes = 64 * 1024;
  //! Guards what both the completion thread and the reading side read: the counts and the
  //! call's stage.
  std::mutex mutex;
  int queued = 0;
  std::ptrdiff_t queued_bytes = 0;
  bool read_in_flight = false;
  bool reads_over = false;  //!< a read has found the messages over
  bool headers_done = false;
  bool cancelled = false;
  bool finish_asked = false;
  // The completion thread's own.
  bool start_done = false;
  bool finish_done = false;
  // The reading task's own state.
  bool reading = false;           //!< the first read has been started
  bool ended = false;             //!< the end or a status has been answered
  std::deque<CallEvent> pending;  //!< events taken by next_if_ready() for next()
};

PayloadStream::PayloadStream(std::shared_ptr<Call> call) : call_(std::move(call)) {}

PayloadStream::~PayloadStream() {
  cancel();
}

void PayloadStream::cancel() {
  if (!call_ || call_->ended) return;
  call_->ended = true;
  call_->cancel();
}

std::optional<Payload> PayloadStream::next_if_ready() {
  Call& call = *call_;
  if (call.ended || !call.pending.empty()) return std::nullopt;
  auto event = call.inbox->try_recv();
  if (!event) return std::nullopt;
  if (event->kind == CallEvent::Kind::Read) {
    call.take_message(event->payload.size());
    return std::move(event->payload);
  }
  call.pending.push_back(std::move(*event));
  return std::nullopt;
}

Awaitable<std::expected<std::optional<Payload>, ControlPlaneError>> PayloadStream::next() {
  Call& call = *call_;
  if (call.ended) co_return std::optional<Payload>();
  if (!call.reading) call.start_reading();
  for (;;) {
    std::optional<CallEvent> event;
    if (!call.pending.empty()) {
      event = std::move(call.pending.front());
      call.pending.pop_front();
    } else {
      auto receiving = call.inbox->recv();
      event = co_await std::move(receiving);
    }
    if (!event) co_return std::optional<Payload>();
    switch (event->kind) {
      case CallEvent::Kind::Read:
        call.take_message(event->payload.size());
        co_return std::move(event->payload);
      case CallEvent::Kind::Done:
        call.ended = true;
        if (event->status.ok()) co_return std::optional<Payload>();
        co_return std::unexpected(status_error(event->status));
      default:
        break;
    }
  }
}

// ---- uploads ---------------------------------------------------------------------------------

namespace {

struct UploadCall final : grpc::ClientWriteReactor<pb::PayloadRequest> {
  UploadCall() {
    auto [sender, receiver] = runtime::unbounded_channel<CallEvent>();
    events.emplace(std::move(sender));
    inbox.emplace(std::move(receiver));
  }
  void OnWriteDone(bool ok) override {
    (void)events->send(CallEvent{CallEvent::Kind::Wrote, ok, {}, {}});
  }
  void OnDone(const grpc::Status& status) override {
    auto keep = std::move(self);
    (void)events->send(CallEvent{CallEvent::Kind::Done, false, {}, status});
  }

  grpc::ClientContext context;
  pb::PayloadRequest request;
  pb::PayloadResponse response;
  std::optional<runtime::UnboundedSender<CallEvent>> events;
  std::optional<runtime::UnboundedReceiver<CallEvent>> inbox;
  std::shared_ptr<UploadCall> self;
};

// The next event of `kind` or the call's end (returned as such).
Awaitable<CallEvent> next_event(runtime::UnboundedReceiver<CallEvent>& inbox,
                                CallEvent::Kind kind) {
  for (;;) {
    auto receiving = inbox.recv();
    std::optional<CallEvent> event = co_await std::move(receiving);
    if (!event) co_return CallEvent{CallEvent::Kind::Done, false, {}, grpc::Status::CANCELLED};
    if (event->kind == kind || event->kind == CallEvent::Kind::Done) co_return std::move(*event);
  }
}

}  // namespace

// ---- the client ------------------------------------------------------------------------------

ModelClient::ModelClient(std::unique_ptr<Channel> channel) : channel_(std::move(channel)) {}

ModelClient::~ModelClient() = default;

Awaitable<std::expected<std::shared_ptr<ModelClient>, ControlPlaneError>> ModelClient::connect(
    std::string endpoint, std::optional<TlsMaterial> tls) {
  // Before the first gRPC object: gRPC reads the resolver choice as it starts.
  common::prepare_grpc();
  auto target = target_of(endpoint);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto creds = credentials(*target, tls);
  if (!creds) co_return std::unexpected(std::move(creds.error()));
  if (target->https && !tls)
    co_return std::unexpected(ControlPlaneError::transport("connect: transport error"));
  grpc::ChannelArguments args;
  // HTTP/2 pings every 20 s, also while no call is in flight, and TCP keep-alive keep an idle
  // connection open.
  peer::set_keepalive(args);
  auto channel = std::make_unique<Channel>();
  channel->channel = grpc::CreateCustomChannel(target->name, *creds, args);
  auto waiting = peer::wait_connected(channel->channel);
  if (!co_await std::move(waiting))
    co_return std::unexpected(ControlPlaneError::transport("connect: transport error"));
  channel->stub = pb::VornekModelServer::NewStub(channel->channel);
  co_return std::make_shared<ModelClient>(std::move(channel));
}

Awaitable<std::expected<Payload, ControlPlaneError>> ModelClient::call(UnaryMethod method,
                                                                       Payload payload) {
  struct CallState {
    grpc::ClientContext context;
    pb::PayloadRequest request;
    pb::PayloadResponse response;
  };
  auto state = std::make_shared<CallState>();
  state->request.set_payload(std::string(payload.begin(), payload.end()));
  auto locking = lock_.lock();
  runtime::MutexGuard held = co_await std::move(locking);
  auto [sender, receiver] = runtime::oneshot<grpc::Status>();
  // gRPC completes the call on a thread of its own; the status travels to this task.
  auto done = [state, sender = std::make_shared<runtime::OneshotSender<grpc::Status>>(std::move(
                          sender))](grpc::Status status) { sender->send(std::move(status)); };
  auto* async = channel_->stub->async();
  auto* context = &state->context;
  auto* request = &state->request;
  auto* response = &state->response;
  switch (method) {
    case UnaryMethod::Complete:
      async->Complete(context, request, response, done);
      break;
    case UnaryMethod::Embed:
      async->Embed(context, request, response, done);
      break;
    case UnaryMethod::Transcribe:
      async->Transcribe(context, request, response, done);
      break;
    case UnaryMethod::GenerateImage:
      async->GenerateImage(context, request, response, done);
      break;
    case UnaryMethod::GenerateMusic:
      async->GenerateMusic(context, request, response, done);
      break;
    case UnaryMethod::TextToSpeech:
      async->TextToSpeech(context, request, response, done);
      break;
    case UnaryMethod::Load:
      async->Load(context, request, response, done);
      break;
    case UnaryMethod::LoadFromHf:
      async->LoadFromHf(context, request, response, done);
      break;
    case UnaryMethod::Unload:
      async->Unload(context, request, response, done);
      break;
    case UnaryMethod::IsLoaded:
      async->IsLoaded(context, request, response, done);
      break;
    case UnaryMethod::Status:
      async->Status(context, request, response, done);
      break;
    case UnaryMethod::LoadAdapter:
      async->LoadAdapter(context, request, response, done);
      break;
    case UnaryMethod::UnloadAdapter:
      async->UnloadAdapter(context, request, response, done);
      break;
    case UnaryMethod::ListAdapters:
      async->ListAdapters(context, request, response, done);
      break;
  }
  auto receiving = receiver.recv();
  std::optional<grpc::Status> status = co_await std::move(receiving);
  held.unlock();
  if (!status)
    co_return std::unexpected(ControlPlaneError::transport("call ended without a status"));
  if (!status->ok()) co_return std::unexpected(status_error(*status));
  const std::string& bytes = state->response.payload();
  co_return Payload(bytes.begin(), bytes.end());
}

Awaitable<std::expected<std::unique_ptr<PayloadStream>, ControlPlaneError>> ModelClient::open(
    StreamMethod method, Payload payload) {
  auto call = std::make_shared<PayloadStream::Call>();
  call->request.set_payload(std::string(payload.begin(), payload.end()));
  auto locking = lock_.lock();
  runtime::MutexGuard held = co_await std::move(locking);
  grpc::CompletionQueue* queue = &common::completion_queue();
  call->reader =
      method == StreamMethod::StreamComplete
          ? channel_->stub->PrepareAsyncStreamComplete(&call->context, call->request, queue)
          : channel_->stub->PrepareAsyncFetchBlob(&call->context, call->request, queue);
  call->start(call);
  auto stream = std::make_unique<PayloadStream>(call);
  // The opening is answered by the server's headers, or by the end of a call it refused.
  for (;;) {
    auto receiving = call->inbox->recv();
    std::optional<CallEvent> event = co_await std::move(receiving);
    if (!event)
      co_return std::unexpected(ControlPlaneError::transport("call ended without a status"));
    if (event->kind == CallEvent::Kind::Headers) {
      if (event->ok) co_return stream;
    } else if (event->kind == CallEvent::Kind::Done) {
      call->ended = true;
      if (event->status.ok()) co_return stream;
      co_return std::unexpected(status_error(event->status));
    }
  }
}

Awaitable<std::expected<Payload, ControlPlaneError>> ModelClient::upload(
    std::move_only_function<std::optional<Payload>()> next_frame) {
  auto call = std::make_shared<UploadCall>();
  auto locking = lock_.lock();
  runtime::MutexGuard held = co_await std::move(locking);
  channel_->stub->async()->UploadBlob(&call->context, &call->response, call.get());
  call->self = call;
  call->AddHold();
  call->StartCall();
  // One frame in flight: the next is made only once the previous one has been written.
  for (;;) {
    std::optional<Payload> frame = next_frame();
    if (!frame) {
      call->StartWritesDone();
      break;
    }
    call->request.set_payload(std::string(frame->begin(), frame->end()));
    call->StartWrite(&call->request);
    auto waiting = next_event(*call->inbox, CallEvent::Kind::Wrote);
    CallEvent wrote = co_await std::move(waiting);
    if (wrote.kind == CallEvent::Kind::Done || !wrote.ok) break;  // the call has ended
  }
  call->RemoveHold();
  auto finishing = next_event(*call->inbox, CallEvent::Kind::Done);
  CallEvent done = co_await std::move(finishing);
  held.unlock();
  if (!done.status.ok()) co_return std::unexpected(status_error(done.status));
  const std::string& bytes = call->response.payload();
  co_return Payload(bytes.begin(), bytes.end());
}

}  // namespace vornek::controlplane::model_server
