/*
 * Runs an in-process gRPC server whose replies come from handlers a test installs. A unary or
 * server-stream call is turned into a record, stored under the fake's lock and passed to the
 * handler, whose answer a reactor then sends; a worker session is queued instead for the test to
 * take and drive. Callbacks run on gRPC's threads beside the test's own, so the stream and session
 * reactors each guard their state with a mutex, apart from the one that guards the fake's lists.
 * Held streams must be released before the server shuts down, which the destructor does.
 */
#include "fake_control_plane.hpp"

#include <map>
#include <utility>

#include "common/grpc_process.hpp"
#include "vornek/controlplane/v1/control_plane.grpc.pb.h"

namespace controlplane_fake {

namespace pb = ::vornek::controlplane::v1;

namespace {

RecordedCall record(grpc::CallbackServerContext* context, std::string method,
                    const pb::PayloadRequest* request) {
  RecordedCall call;
  call.method = std::move(method);
  const auto& metadata = context->client_metadata();
  // Metadata values aren't null-terminated, so the length goes with the pointer. A missing header
  // leaves `authorization` unset, which differs from a header with an empty value.
  if (auto found = metadata.find("authorization"); found != metadata.end())
    call.authorization = std::string(found->second.data(), found->second.size());
  call.payload.assign(request->payload().begin(), request->payload().end());
  return call;
}

// One server stream: its script's payloads one write at a time, then its end or a hold.
class Writer final : public grpc::ServerWriteReactor<pb::PayloadResponse> {
 public:
  Writer(FakeControlPlane& fake, StreamScript script) : fake_(fake), script_(std::move(script)) {
    // A stream with nothing to send ends at once, headers and all, as a refused call does.
    if (script_.payloads.empty() && !script_.hold) {
      // No lock is needed, as gRPC runs no callback before it has been given the reactor. The flag
      // makes a later OnCancel return without a second Finish.
      finished_ = true;
      Finish(script_.end);
      return;
    }
    // Sending the headers by themselves lets a client see a held stream open even when the script
    // has no payloads.
    StartSendInitialMetadata();
  }

  void OnSendInitialMetadataDone(bool ok) override {
    // The call still has to be finished after a failure: OnDone, which frees this object, comes
    // only after Finish.
    if (!ok) return finish(grpc::Status::CANCELLED);
    next();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return finish(grpc::Status::CANCELLED);
    next();
  }
  void OnCancel() override { finish(grpc::Status::CANCELLED); }
  void OnDone() override {
    // Only a stream that reached its hold is in the fake's list. It must leave the list before the
    // delete, because the closure stored there points at this object.
    if (held_) fake_.stream_closed(hold_id_);
    delete this;
  }

  // A cancel, a failed write and a release can come from different threads, and gRPC allows one
  // Finish per call. The first caller wins and later ones do nothing.
  void finish(grpc::Status status) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    Finish(std::move(status));
  }

 private:
  // Takes one step for each completed operation, since gRPC allows one write in flight. Two
  // payloads without a hold give headers, write, write, then Finish with the script's status.
  void next() {
    std::unique_lock lock(mutex_);
    if (finished_) return;
    if (next_ < script_.payloads.size()) {
      const auto& bytes = script_.payloads[next_++];
      message_.set_payload(std::string(bytes.begin(), bytes.end()));
      StartWrite(&message_);
      return;
    }
    if (script_.hold) {
      held_ = true;
      // The lock is let go before calling the fake. release_streams takes the fake's lock first
      // and then this one, so holding both here in the opposite order could deadlock. A released
      // stream ends OK, whatever `script_.end` says.
      lock.unlock();
      hold_id_ = fake_.stream_opened([this] { finish(grpc::Status::OK); });
      return;
    }
    finished_ = true;
    Finish(script_.end);
  }

  FakeControlPlane& fake_;
  StreamScript script_;
  std::mutex mutex_;
  // gRPC reads the message until OnWriteDone, so it has to outlive `next`.
  pb::PayloadResponse message_;
  std::size_t next_ = 0;
  bool finished_ = false;
  bool held_ = false;
  int hold_id_ = 0;
};

// One worker session, shared between gRPC's callbacks, which fill `received_`, and the test's
// thread, which takes from it and queues into `outgoing_`. `writing_` keeps a second write from
// starting while one is in flight.
class Session final : public FakeSession,
                      public grpc::ServerBidiReactor<pb::PayloadRequest, pb::PayloadResponse> {
 public:
  explicit Session(grpc::CallbackServerContext* context) {
    const auto& metadata = context->client_metadata();
    if (auto found = metadata.find("authorization"); found != metadata.end())
      authorization_ = std::string(found->second.data(), found->second.size());
    StartRead(&incoming_);
  }

  std::shared_ptr<Session> self;  // gRPC's hold, dropped when the call is done

  std::optional<Bytes> next_payload(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    // Only a payload ends the wait early. If the call is done and the queue is empty, the full
    // limit still passes; payloads that arrived before the end can still be taken.
    if (!changed_.wait_for(lock, limit, [&] { return !received_.empty(); })) return std::nullopt;
    Bytes out = std::move(received_.front());
    received_.erase(received_.begin());
    return out;
  }
  std::optional<std::string> authorization() const override { return authorization_; }
  void send(Bytes payload) override {
    std::lock_guard lock(mutex_);
    // Once the end has been asked for, further payloads are dropped without notice.
    if (done_ || finishing_) return;
    outgoing_.push_back(std::move(payload));
    // If a write is in flight, OnWriteDone picks this payload up later, which keeps the sending
    // order.
    if (!writing_) write_next();
  }
  void finish(grpc::Status status) override {
    std::lock_guard lock(mutex_);
    if (done_ || finishing_) return;
    finishing_ = true;
    end_ = std::move(status);
    // With a write in flight, the Finish waits until OnWriteDone finds the queue empty.
    if (!writing_) Finish(end_);
  }
  bool wait_done(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done_; });
  }

  void OnReadDone(bool ok) override {
    // No more messages will come from the worker, so reading stops; the sending side is left as it
    // is.
    if (!ok) return;
    {
      std::lock_guard lock(mutex_);
      const auto& bytes = incoming_.payload();
      received_.emplace_back(bytes.begin(), bytes.end());
    }
    changed_.notify_all();
    // The next read reuses `incoming_`, so it starts only after the bytes have been copied out.
    StartRead(&incoming_);
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mutex_);
    writing_ = false;
    if (!ok) return;
    if (!outgoing_.empty()) return write_next();
    if (finishing_) Finish(end_);
  }
  void OnCancel() override {
    std::lock_guard lock(mutex_);
    if (finishing_) return;
    finishing_ = true;
    Finish(grpc::Status::CANCELLED);
  }
  void OnDone() override {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    // Moving the hold into a local keeps the object alive until the method returns, even when the
    // test has no copy left.
    auto keep = std::move(self);
  }

 private:
  // Call with `mutex_` held, no write in flight and at least one payload queued. The bytes are
  // copied to a member because the queue entry is erased before gRPC has finished with them.
  void write_next() {
    writing_ = true;
    message_.set_payload(std::string(outgoing_.front().begin(), outgoing_.front().end()));
    outgoing_.erase(outgoing_.begin());
    StartWrite(&message_);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  pb::PayloadRequest incoming_;
  pb::PayloadResponse message_;
  std::vector<Bytes> received_;
  std::vector<Bytes> outgoing_;
  std::optional<std::string> authorization_;
  grpc::Status end_;
  bool writing_ = false;
  bool finishing_ = false;
  bool done_ = false;
};

}  // namespace

class FakeControlPlane::Service final : public pb::VornekControlPlane::CallbackService {
 public:
  explicit Service(FakeControlPlane& fake) : fake_(fake) {}

  grpc::ServerUnaryReactor* SubmitWorkflow(grpc::CallbackServerContext* c,
                                           const pb::PayloadRequest* q,
                                           pb::PayloadResponse* a) override {
    return unary(c, "SubmitWorkflow", q, a);
  }
  grpc::ServerUnaryReactor* CancelWorkflow(grpc::CallbackServerContext* c,
                                           const pb::PayloadRequest* q,
                                           pb::PayloadResponse* a) override {
    return unary(c, "CancelWorkflow", q, a);
  }
  grpc::ServerUnaryReactor* DescribeWorkflow(grpc::CallbackServerContext* c,
                                             const pb::PayloadRequest* q,
                                             pb::PayloadResponse* a) override {
    return unary(c, "DescribeWorkflow", q, a);
  }
  grpc::ServerUnaryReactor* ListWorkers(grpc::CallbackServerContext* c, const pb::PayloadRequest* q,
                                        pb::PayloadResponse* a) override {
    return unary(c, "ListWorkers", q, a);
  }
  grpc::ServerUnaryReactor* DrainWorker(grpc::CallbackServerContext* c, const pb::PayloadRequest* q,
                                        pb::PayloadResponse* a) override {
    return unary(c, "DrainWorker", q, a);
  }
  grpc::ServerUnaryReactor* RespondToInput(grpc::CallbackServerContext* c,
                                           const pb::PayloadRequest* q,
                                           pb::PayloadResponse* a) override {
    return unary(c, "RespondToInput", q, a);
  }
  grpc::ServerBidiReactor<pb::PayloadRequest, pb::PayloadResponse>* WorkerSession(
      grpc::CallbackServerContext* c) override {
    auto session = std::make_shared<Session>(c);
    // gRPC gets a raw pointer, so the session holds itself until OnDone, in case the test drops
    // its copy first.
    session->self = session;
    fake_.session_opened(session);
    return session.get();
  }
  grpc::ServerWriteReactor<pb::PayloadResponse>* SubscribeRunEvents(
      grpc::CallbackServerContext* c, const pb::PayloadRequest* q) override {
    return new Writer(fake_, fake_.answer_stream(record(c, "SubscribeRunEvents", q)));
  }
  grpc::ServerWriteReactor<pb::PayloadResponse>* SubscribeAll(
      grpc::CallbackServerContext* c, const pb::PayloadRequest* q) override {
    return new Writer(fake_, fake_.answer_stream(record(c, "SubscribeAll", q)));
  }

 private:
  // Runs the handler to its end on gRPC's thread. The response must be filled before Finish, which
  // hands it over for sending.
  grpc::ServerUnaryReactor* unary(grpc::CallbackServerContext* context, const char* method,
                                  const pb::PayloadRequest* request,
                                  pb::PayloadResponse* response) {
    UnaryAnswer answer = fake_.answer_unary(record(context, method, request));
    response->set_payload(std::string(answer.payload.begin(), answer.payload.end()));
    auto* reactor = context->DefaultReactor();
    reactor->Finish(answer.status);
    return reactor;
  }

  FakeControlPlane& fake_;
};

FakeControlPlane::FakeControlPlane() : service_(std::make_unique<Service>(*this)) {
  // gRPC starts here as the addon starts it, so that these tests run its engine.
  vornek::common::prepare_grpc();
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port. It's written to `port_` when the server starts, so
  // `endpoint` depends on that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
}

FakeControlPlane::~FakeControlPlane() {
  // Held streams don't end by themselves; without this, Shutdown would wait out its two seconds
  // and then cancel them.
  release_streams();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

std::string FakeControlPlane::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeControlPlane::on_unary(UnaryHandler handler) {
  std::lock_guard lock(mutex_);
  unary_ = std::move(handler);
}

void FakeControlPlane::on_stream(StreamHandler handler) {
  std::lock_guard lock(mutex_);
  stream_ = std::move(handler);
}

std::vector<RecordedCall> FakeControlPlane::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeControlPlane::open_streams() const {
  std::lock_guard lock(mutex_);
  return open_streams_;
}

void FakeControlPlane::release_streams() {
  std::lock_guard lock(mutex_);
  // A held stream leaves the list in its OnDone, which waits for this lock: each one called
  // here is still alive.
  for (auto& [id, finish] : held_) finish();
}

std::shared_ptr<FakeSession> FakeControlPlane::next_session(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!session_arrived_.wait_for(lock, limit, [&] { return !sessions_.empty(); })) return nullptr;
  auto session = sessions_.front();
  sessions_.erase(sessions_.begin());
  return session;
}

void FakeControlPlane::session_opened(std::shared_ptr<FakeSession> session) {
  {
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(session));
  }
  session_arrived_.notify_all();
}

UnaryAnswer FakeControlPlane::answer_unary(RecordedCall call) {
  const int now = ++at_once_;
  // Raises the maximum to `now` unless it's already as high. A failed exchange reloads `most`, so
  // if 3 and 4 race to replace 2, the result is 4 in either order.
  for (int most = most_at_once_.load();
       now > most && !most_at_once_.compare_exchange_weak(most, now);) {
  }
  UnaryHandler handler;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    // The handler is copied and then run without the lock, so it may block while other calls are
    // recorded and the test reads `calls`.
    handler = unary_;
  }
  // With no handler set, the answer is an OK status and an empty payload.
  UnaryAnswer answer = handler ? handler(call) : UnaryAnswer{};
  --at_once_;
  return answer;
}

StreamScript FakeControlPlane::answer_stream(RecordedCall call) {
  StreamHandler handler;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    handler = stream_;
  }
  // The default script has no payloads and no hold, so the stream ends at once with OK.
  return handler ? handler(call) : StreamScript{};
}

int FakeControlPlane::stream_opened(std::function<void()> finish) {
  std::lock_guard lock(mutex_);
  // Counts streams that reached their hold; one still writing its payloads isn't included.
  ++open_streams_;
  held_.emplace(++last_hold_, std::move(finish));
  return last_hold_;
}

void FakeControlPlane::stream_closed(int id) {
  std::lock_guard lock(mutex_);
  --open_streams_;
  held_.erase(id);
}

}  // namespace controlplane_fake
