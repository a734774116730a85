#include "common/grpc_process.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vornek::common {

namespace {

// A channel whose one call made grpc++ take its reference to the shared callback queue; it is
// never destroyed, so neither is that reference. The call is cancelled before it starts and
// names a socket that is not there: it ends at once and sends nothing anywhere.
struct CallbackQueueHold {
  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(
      "unix:/nonexistent/vornek-callback-queue", grpc::InsecureChannelCredentials());
  grpc::GenericStub stub{channel};
  grpc::ClientContext context;
  grpc::Slice empty;
  grpc::ByteBuffer request{&empty, 1};  // a message, if an empty one: a bare ByteBuffer is none
  grpc::ByteBuffer response;
};

void hold_callback_queue() {
  // Kept for the life of the process, and reachable: not a leak to a leak checker.
  static CallbackQueueHold* const hold = new CallbackQueueHold();
  hold->context.TryCancel();
  hold->stub.UnaryCall(&hold->context, "/vornek.process/Hold", grpc::StubOptions(), &hold->request,
                       &hold->response, [](const grpc::Status&) {});
}

}  // namespace

void prepare_grpc() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("GRPC_DNS_RESOLVER", "native", 0);
    // Each completion queue polls the sockets of its own calls. With the default engine every
    // thread waiting on any queue takes turns as the process's one poller, so the callback
    // queue's threads (held for good, below) read the sockets of calls driven through the
    // completion thread and then wake it: a worker session's assignments cost a quarter more.
    ::setenv("GRPC_POLL_STRATEGY", "poll", 0);
    hold_callback_queue();
  });
}

}  // namespace vornek::common
