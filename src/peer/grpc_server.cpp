#include "peer/grpc_server.hpp"

#include <grpcpp/grpcpp.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "common/grpc_process.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "telemetry/trace.hpp"
#include "vornek/peer/v1/peer.grpc.pb.h"

namespace vornek::peer {
namespace {

namespace pb = ::vornek::peer::v1;
using runtime::Awaitable;

constexpr std::string_view kGrpcServerTarget = "vornek_peer::server";

std::vector<std::uint8_t> payload_of(const pb::EncodedRequest& request) {
  const std::string& bytes = request.encoded_payload();
  return {bytes.begin(), bytes.end()};
}

grpc::Status shutting_down() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, "peer server is shutting down");
}

// The calls not answered yet. gRPC's shutdown waits until every call has been answered, and a
// handler's task may never finish nor be destroyed (one woken as the runtime shuts down is
// leaked), so the stop answers what is still listed. Whoever takes a call out of the list
// answers it, the handler's task or the stop: each call is answered once, and none after the
// stop answered it and gRPC freed it.
class OpenCalls {
 public:
  //! Lists `reactor`; false once the server stops (the caller then answers it at once).
  bool open(grpc::ServerUnaryReactor* reactor) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    calls_.insert(reactor);
    return true;
  }
  //! Takes `reactor` out; false when the stop has answered it.
  bool take(grpc::ServerUnaryReactor* reactor) {
    std::lock_guard lock(mutex_);
    return calls_.erase(reactor) == 1;
  }
  //! Refuses the calls to come and answers those still listed.
  void stop() {
    std::unordered_set<grpc::ServerUnaryReactor*> calls;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      calls.swap(calls_);
    }
    for (auto* reactor : calls) reactor->Finish(shutting_down());
  }

 private:
  std::mutex mutex_;
  bool stopping_ = false;
  std::unordered_set<grpc::ServerUnaryReactor*> calls_;
};

// One unary call's answer, given at most once: by the handler's task, or, when that task is
// dropped without finishing (the runtime went away, or the handler threw), by the destructor;
// not at all when the stop took the call first.
class PendingCall {
 public:
  PendingCall(std::shared_ptr<OpenCalls> calls, grpc::ServerUnaryReactor* reactor,
              pb::EncodedResponse* response)
      : calls_(std::move(calls)), reactor_(reactor), response_(response) {}
  PendingCall(PendingCall&& other) noexcept
      : calls_(std::move(other.calls_)),
        reactor_(std::exchange(other.reactor_, nullptr)),
        response_(other.response_) {}
  PendingCall& operator=(PendingCall&&) = delete;
  ~PendingCall() {
    if (reactor_ && calls_->take(reactor_)) reactor_->Finish(shutting_down());
  }

  void finish(PeerAnswer answer) {
    auto* reactor = std::exchange(reactor_, nullptr);
    if (!calls_->take(reactor)) return;
    if (answer.status != PeerStatus::Ok) {
      reactor->Finish(
          grpc::Status(static_cast<grpc::StatusCode>(answer.status), std::move(answer.message)));
      return;
    }
    response_->set_encoded_payload(std::string(answer.payload.begin(), answer.payload.end()));
    reactor->Finish(grpc::Status::OK);
  }

 private:
  std::shared_ptr<OpenCalls> calls_;
  grpc::ServerUnaryReactor* reactor_;
  pb::EncodedResponse* response_;
};

Awaitable<void> answer_call(PendingCall call, Awaitable<PeerAnswer> handling) {
  PeerAnswer answer = co_await std::move(handling);
  call.finish(std::move(answer));
}

// Answers at once, writing nothing on the stream.
class UnimplementedStream final : public grpc::ServerWriteReactor<pb::EncodedResponse> {
 public:
  UnimplementedStream() {
    PeerAnswer answer = stream_sub_workflow_events();
    Finish(grpc::Status(static_cast<grpc::StatusCode>(answer.status), std::move(answer.message)));
  }
  void OnDone() override { delete this; }
};

class PeerService final : public pb::VornekPeer::CallbackService {
 public:
  PeerService(std::shared_ptr<const PeerServer> server, std::weak_ptr<runtime::Runtime> runtime)
      : server_(std::move(server)), runtime_(std::move(runtime)) {}

  grpc::ServerUnaryReactor* InvokeSubWorkflow(grpc::CallbackServerContext* context,
                                              const pb::EncodedRequest* request,
                                              pb::EncodedResponse* response) override {
    return start(context, response, invoke_sub_workflow(server_, payload_of(*request)));
  }
  grpc::ServerUnaryReactor* DerefSessionRef(grpc::CallbackServerContext* context,
                                            const pb::EncodedRequest* request,
                                            pb::EncodedResponse* response) override {
    return start(context, response, deref_session_ref(server_, payload_of(*request)));
  }
  grpc::ServerUnaryReactor* ReleaseSessionRef(grpc::CallbackServerContext* context,
                                              const pb::EncodedRequest* request,
                                              pb::EncodedResponse* response) override {
    return start(context, response, release_session_ref(server_, payload_of(*request)));
  }
  grpc::ServerWriteReactor<pb::EncodedResponse>* StreamSubWorkflowEvents(
      grpc::CallbackServerContext*, const pb::EncodedRequest*) override {
    return new UnimplementedStream();
  }

  //! Answers the calls in flight and refuses new ones, so that gRPC's shutdown has none to wait
  //! for.
  void stop_calls() { calls_->stop(); }

 private:
  // The handler runs as a task of its own; gRPC's thread returns at once.
  grpc::ServerUnaryReactor* start(grpc::CallbackServerContext* context,
                                  pb::EncodedResponse* response, Awaitable<PeerAnswer> handling) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    if (!calls_->open(reactor)) {
      reactor->Finish(shutting_down());
      return reactor;
    }
    PendingCall call(calls_, reactor, response);
    if (auto runtime = runtime_.lock()) {
      runtime::spawn(*runtime, answer_call(std::move(call), std::move(handling)));
    }
    return reactor;
  }

  std::shared_ptr<const PeerServer> server_;
  std::weak_ptr<runtime::Runtime> runtime_;
  // Shared with the handlers' tasks, which may outlive the service.
  std::shared_ptr<OpenCalls> calls_ = std::make_shared<OpenCalls>();
};

// How long the shutdown lets the answers given by the stop reach their callers. gRPC cancels at
// the deadline whatever has not completed, an answer still on its way out included (its caller
// then reads gRPC's own "Cancelling all calls"); every call has been answered by then, so the
// wait ends as soon as those answers are sent, and this only bounds it.
constexpr auto kAnswerFlush = std::chrono::seconds(1);

// The running server; stopping it answers the calls in flight at once.
struct Serving {
  std::unique_ptr<PeerService> service;
  std::unique_ptr<grpc::Server> server;
  ~Serving() {
    if (!server) return;
    service->stop_calls();
    server->Shutdown(std::chrono::system_clock::now() + kAnswerFlush);
  }
};

}  // namespace

Awaitable<std::expected<void, PeerError>> serve_peer(std::shared_ptr<const PeerServer> server,
                                                     SocketAddress address) {
  const std::string addr = address.to_string();
  VORNEK_INFO(kGrpcServerTarget, "starting vornek peer gRPC server",
              field("node_id", server->node_id()), field("addr", addr));
  if (!address.is_loopback()) {
    VORNEK_WARN(kGrpcServerTarget, "serving the peer service without TLS or caller check",
                field("addr", addr));
  }
  common::prepare_grpc();
  Serving serving;
  serving.service = std::make_unique<PeerService>(server, runtime::Runtime::current());
  grpc::ServerBuilder builder;
  int bound_port = 0;
  builder.AddListeningPort(addr, grpc::InsecureServerCredentials(), &bound_port);
  // Without this gRPC binds with SO_REUSEPORT, and a second server on a port in use would
  // share it instead of failing.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.RegisterService(serving.service.get());
  serving.server = builder.BuildAndStart();
  if (!serving.server || bound_port == 0) {
    co_return std::unexpected(PeerError::transport("transport error"));
  }
  // Serves until this task is dropped: nothing ever sends, and the sender lives in this frame.
  auto [forever, never] = runtime::oneshot<int>();
  auto waiting = never.recv();
  (void)co_await std::move(waiting);
  (void)forever;
  co_return std::expected<void, PeerError>();
}

}  // namespace vornek::peer
