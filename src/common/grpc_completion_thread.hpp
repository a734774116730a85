#pragma once
// A gRPC completion queue served by one thread of the process for its whole life.
//
// grpc++'s callback API hands each completion from the thread that polled it to another of its
// callback threads: on a stream of small messages that hand-over is most of what a message
// costs, and it caps what one stream reads (about 250 K messages a second here). A call driven
// through this queue has its completions polled and run on the one thread, without a hand-over:
// twice the rate on the same stream.
//
// A tag given to the queue is a GrpcCompletion (handed over as tag()); the thread calls its
// completed() with the operation's outcome. completed() runs on that thread and must not block:
// every call on the queue waits behind it.

namespace grpc {
class CompletionQueue;
}

namespace vornek::common {

class GrpcCompletion {
 public:
  //! The operation this tag was given to has completed (`ok` as gRPC reports it).
  virtual void completed(bool ok) = 0;
  //! What gRPC is given as the operation's tag.
  void* tag() noexcept { return this; }

 protected:
  ~GrpcCompletion() = default;
};

//! The tag of one kind of operation of `Owner`, whose member `then` hears each completion.
template <class Owner>
class MemberCompletion final : public GrpcCompletion {
 public:
  MemberCompletion(Owner& owner, void (Owner::*then)(bool)) : owner_(owner), then_(then) {}
  void completed(bool ok) override { (owner_.*then_)(ok); }

 private:
  Owner& owner_;
  void (Owner::*then_)(bool);
};

//! The queue, its thread started on first use (any thread). Never shut down: the thread and the
//! queue stay until the process ends.
grpc::CompletionQueue& completion_queue();

}  // namespace vornek::common
