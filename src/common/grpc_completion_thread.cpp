#include "common/grpc_completion_thread.hpp"

#include <grpcpp/grpcpp.h>

#include <pthread.h>

#include <thread>

#include "common/grpc_process.hpp"

namespace vornek::common {

namespace {

struct CompletionThread {
  CompletionThread() {
    std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "vornek-grpc-cq");
      void* tag = nullptr;
      bool ok = false;
      while (queue.Next(&tag, &ok)) static_cast<GrpcCompletion*>(tag)->completed(ok);
    }).detach();
  }
  grpc::CompletionQueue queue;
};

}  // namespace

grpc::CompletionQueue& completion_queue() {
  prepare_grpc();
  // Kept for the life of the process, and reachable: its thread waits in the queue until the
  // process ends, so neither may be destroyed at exit.
  static CompletionThread* const thread = new CompletionThread();
  return thread->queue;
}

}  // namespace vornek::common
