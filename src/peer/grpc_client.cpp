/*
 * Calls a peer node over one plaintext gRPC channel, with coroutines in place of callbacks.
 * connect checks the endpoint, waits for the connection and only then builds the client, so a
 * client it returns has been connected once. The three request methods encode their record to
 * compact bytes, pass them through call, which carries gRPC's completion back to the waiting task,
 * and decode the answer. Failures to connect or of the call itself come out as transport errors,
 * an answer that cannot be decoded as an encode error.
 */
#include "peer/grpc_client.hpp"

#include <grpcpp/grpcpp.h>

#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/debug_quote.hpp"
#include "common/grpc_process.hpp"
#include "peer/grpc_calls.hpp"
#include "peer/records_compact.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/time.hpp"
#include "telemetry/trace.hpp"
#include "vornek/peer/v1/peer.grpc.pb.h"

namespace vornek::peer {

namespace pb = ::vornek::peer::v1;
using runtime::Awaitable;

// The stub stays null until connect has seen the channel ready; call uses it without a check, so a
// client must be built only from a Channel with both members set.
struct PeerGrpcClient::Channel {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::VornekPeer::Stub> stub;
};

namespace {

constexpr std::string_view kClientTarget = "vornek_peer::client";

// The gRPC target of "http://authority[/path]": the authority, named as a DNS target. Given
// bare, gRPC would read an authority such as "unix:name" or "vsock:2:80" as a target of its own
// scheme and connect to a local socket instead of host and port. None for another scheme.
std::optional<std::string> target_of(std::string_view endpoint) {
  constexpr std::string_view kScheme = "http://";
  if (!endpoint.starts_with(kScheme)) return std::nullopt;
  std::string_view authority = endpoint.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  std::string target = "dns:///";
  target += authority;
  // Without a port, the scheme's own.
  const auto bracket = authority.rfind(']');
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    target += ":80";
  }
  return target;
}

// What one call keeps alive until gRPC's completion callback has run.
struct CallState {
  // A ClientContext serves a single call and cannot be reused, so call makes a fresh CallState
  // each time.
  grpc::ClientContext context;
  pb::EncodedRequest request;
  pb::EncodedResponse response;
};

// Reads a record from the peer's answer. Only the kind of the failure is kept, and it is reported
// through PeerError::encode although the fault arose while decoding.
template <class Record>
std::expected<Record, PeerError> decode(const std::vector<std::uint8_t>& bytes) {
  auto record = from_compact<Record>(bytes);
  if (!record) return std::unexpected(PeerError::encode(record.error().kind()));
  return std::move(*record);
}

}  // namespace

PeerGrpcClient::PeerGrpcClient(std::unique_ptr<Channel> channel, std::string node_id)
    : channel_(std::move(channel)), node_id_(std::move(node_id)) {}

// Defaulted here, where Channel is a complete type, since destroying a unique_ptr to it needs its
// definition.
PeerGrpcClient::~PeerGrpcClient() = default;

Awaitable<std::expected<std::unique_ptr<PeerGrpcClient>, PeerError>> PeerGrpcClient::connect(
    std::string endpoint, std::string node_id) {
  VORNEK_DEBUG(kClientTarget, "connecting to vornek peer", field("endpoint", endpoint),
               field("node_id", node_id));
  // Empty or blank-holding text reads "invalid URI"; another scheme or an empty authority reads
  // "transport error" below, the same text as a failed connection, though nothing was tried.
  if (endpoint.empty() || endpoint.find_first_of(" \t\r\n\f\v") != std::string::npos) {
    co_return std::unexpected(PeerError::transport("invalid URI"));
  }
  auto target = target_of(endpoint);
  if (!target) co_return std::unexpected(PeerError::transport("transport error"));
  common::prepare_grpc();
  auto channel = std::make_unique<Channel>();
  channel->channel = grpc::CreateChannel(*target, grpc::InsecureChannelCredentials());
  auto waiting = wait_connected(channel->channel);
  // The first failed attempt ends connect; the channel is then released with its unique_ptr and no
  // client exists.
  if (!co_await std::move(waiting))
    co_return std::unexpected(PeerError::transport("transport error"));
  channel->stub = pb::VornekPeer::NewStub(channel->channel);
  co_return std::make_unique<PeerGrpcClient>(std::move(channel), std::move(node_id));
}

Awaitable<std::expected<std::vector<std::uint8_t>, PeerError>> PeerGrpcClient::call(
    Method method, std::vector<std::uint8_t> payload) {
  // Shared between this coroutine and the callback, because gRPC uses the context, request and
  // response until the call completes. The callback's copy keeps them alive even if the waiting
  // task is destroyed first.
  auto state = std::make_shared<CallState>();
  state->request.set_encoded_payload(std::string(payload.begin(), payload.end()));
  // The callback below is stored in a std::function, which needs a copyable callable, so the
  // sender goes into it behind a shared_ptr.
  auto [sender, receiver] = runtime::oneshot<grpc::Status>();
  // gRPC completes the call on a thread of its own; the status travels to this task.
  auto done = [state, sender = std::make_shared<runtime::OneshotSender<grpc::Status>>(std::move(
                          sender))](grpc::Status status) { sender->send(std::move(status)); };
  auto* async = channel_->stub->async();
  // The three calls share their message types and differ only in the stub method. Each starts the
  // call and returns at once; the outcome arrives through done.
  switch (method) {
    case Method::Invoke:
      async->InvokeSubWorkflow(&state->context, &state->request, &state->response, done);
      break;
    case Method::Deref:
      async->DerefSessionRef(&state->context, &state->request, &state->response, done);
      break;
    case Method::Release:
      async->ReleaseSessionRef(&state->context, &state->request, &state->response, done);
      break;
  }
  auto receiving = receiver.recv();
  std::optional<grpc::Status> status = co_await std::move(receiving);
  // An empty result means that the wait ended with no status delivered, which is kept apart from a
  // status that reports failure.
  if (!status) co_return std::unexpected(PeerError::transport("call ended without a status"));
  if (!status->ok())
    co_return std::unexpected(
        PeerError::transport(grpc_status_text(status->error_code(), status->error_message())));
  // Read only after an OK status has arrived: until the callback runs, gRPC may still be writing
  // the response.
  const std::string& bytes = state->response.encoded_payload();
  co_return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Awaitable<std::expected<SubWorkflowResponse, PeerError>> PeerGrpcClient::invoke_sub_workflow(
    SubWorkflowRequest request) {
  VORNEK_DEBUG(kClientTarget, "invoking remote sub-workflow", field("node_id", node_id_),
               field("workflow", request.workflow_name));
  // The request is encoded before the call starts, so call owns its bytes and needs nothing from
  // the record.
  auto calling = call(Method::Invoke, to_compact(request));
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return decode<SubWorkflowResponse>(*answer);
}

Awaitable<std::expected<std::vector<std::uint8_t>, PeerError>> PeerGrpcClient::deref_session_ref(
    common::Uuid key) {
  VORNEK_DEBUG(kClientTarget, "dereferencing remote session ref", field("node_id", node_id_),
               field("key", key.to_string()));
  auto calling = call(Method::Deref, to_compact(DerefRequest{kEnvelopeVersion, key}));
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto record = decode<DerefResponse>(*answer);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // Only the payload's bytes go to the caller, moved out of the record since it ends here.
  co_return std::move(record->payload.bytes);
}

Awaitable<std::expected<bool, PeerError>> PeerGrpcClient::release_session_ref(common::Uuid key) {
  VORNEK_DEBUG(kClientTarget, "releasing remote session ref", field("node_id", node_id_),
               field("key", key.to_string()));
  auto calling = call(Method::Release, to_compact(ReleaseRequest{kEnvelopeVersion, key}));
  auto answer = co_await std::move(calling);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto record = decode<ReleaseResponse>(*answer);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // A false is the peer's answer from a call that succeeded; a failed call or an unreadable answer
  // has already left above as a PeerError.
  co_return record->released;
}

}  // namespace vornek::peer
