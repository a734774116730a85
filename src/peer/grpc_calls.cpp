#include "peer/grpc_calls.hpp"

#include <grpcpp/grpcpp.h>

#include <asio/awaitable.hpp>

#include <chrono>

#include "common/debug_quote.hpp"
#include "common/grpc_completion_thread.hpp"
#include "runtime/oneshot.hpp"

namespace vornek::peer {

namespace {

std::string_view code_description(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "The operation completed successfully";
    case grpc::StatusCode::CANCELLED:
      return "The operation was cancelled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown error";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "Client specified an invalid argument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "Deadline expired before operation could complete";
    case grpc::StatusCode::NOT_FOUND:
      return "Some requested entity was not found";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "Some entity that we attempted to create already exists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "The caller does not have permission to execute the specified operation";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "Some resource has been exhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "The system is not in a state required for the operation's execution";
    case grpc::StatusCode::ABORTED:
      return "The operation was aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "Operation was attempted past the valid range";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Operation is not implemented or not supported";
    case grpc::StatusCode::INTERNAL:
      return "Internal error";
    case grpc::StatusCode::UNAVAILABLE:
      return "The service is currently unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "Unrecoverable data loss or corruption";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "The request does not have valid authentication credentials";
    default:
      return "Unknown error";
  }
}

}  // namespace

std::string grpc_status_text(int code, std::string_view message) {
  std::string out = "code: '";
  out += code_description(static_cast<grpc::StatusCode>(code));
  out += "'";
  if (!message.empty()) {
    out += ", message: ";
    common::debug_quote_into(out, message);
  }
  return out;
}

namespace {

// One wait for a channel to leave a state, answered on the process's completion thread (true
// when the state changed, false when the wait's time ran out first).
class StateChange final : public common::GrpcCompletion {
 public:
  explicit StateChange(runtime::OneshotSender<bool> changed) : changed_(std::move(changed)) {}
  void completed(bool ok) override {
    changed_.send(ok);
    delete this;
  }

 private:
  runtime::OneshotSender<bool> changed_;
};

// How long one wait lasts before the state is read again.
constexpr auto kStateWait = std::chrono::seconds(1);

}  // namespace

runtime::Awaitable<bool> wait_connected(std::shared_ptr<grpc::Channel> channel) {
  for (;;) {
    const grpc_connectivity_state state = channel->GetState(true);
    switch (state) {
      case GRPC_CHANNEL_READY:
        co_return true;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
      case GRPC_CHANNEL_SHUTDOWN:
        co_return false;
      default:
        break;
    }
    // Watched through the completion thread's queue, so that its thread drives the connection:
    // under the poll engine, where each queue polls its own sockets, only gRPC's backup poller
    // would otherwise, every few seconds. The wait's deadline bounds the watch's life when the
    // channel outlives the waiting task.
    auto [sender, receiver] = runtime::oneshot<bool>();
    auto* change = new StateChange(std::move(sender));
    channel->NotifyOnStateChange(state, std::chrono::system_clock::now() + kStateWait,
                                 &common::completion_queue(), change->tag());
    auto waiting = receiver.recv();
    (void)co_await std::move(waiting);
  }
}

}  // namespace vornek::peer
