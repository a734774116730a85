#pragma once
// A control plane for the tests: a grpc++ callback server on 127.0.0.1, port 0, answering every
// method of the service from handlers the test sets. It records each call's method, its
// authorization header and its request payload (the compact record), in arrival order.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace controlplane_fake {

using Bytes = std::vector<std::uint8_t>;

struct RecordedCall {
  std::string method;  //!< "SubmitWorkflow", "SubscribeAll", …
  std::optional<std::string> authorization;
  Bytes payload;
};

struct UnaryAnswer {
  grpc::Status status;
  Bytes payload;  //!< the answer record, put into the envelope
};

//! What a server stream sends: these payloads, then `end`, or nothing more until the fake
//! releases its held streams (or stops) when `hold` is set.
struct StreamScript {
  std::vector<Bytes> payloads;
  grpc::Status end;
  bool hold = false;
};

//! The server's side of one worker session: what the worker sent, in order, and what the test
//! sends back. Every wait is bounded.
class FakeSession {
 public:
  virtual ~FakeSession() = default;
  //! The next payload the worker sent, or none after `limit`.
  virtual std::optional<Bytes> next_payload(std::chrono::milliseconds limit) = 0;
  virtual std::optional<std::string> authorization() const = 0;
  //! Queues one payload, put into the envelope.
  virtual void send(Bytes payload) = 0;
  //! Ends the stream with `status` once what was queued is written.
  virtual void finish(grpc::Status status) = 0;
  //! Whether gRPC has finished the call (the worker cancelled it or it was finished).
  virtual bool wait_done(std::chrono::milliseconds limit) = 0;
};

class FakeControlPlane {
 public:
  using UnaryHandler = std::function<UnaryAnswer(const RecordedCall&)>;
  using StreamHandler = std::function<StreamScript(const RecordedCall&)>;

  FakeControlPlane();
  ~FakeControlPlane();

  //! "http://127.0.0.1:{port}"
  std::string endpoint() const;

  void on_unary(UnaryHandler handler);
  void on_stream(StreamHandler handler);

  std::vector<RecordedCall> calls() const;
  //! The most unary calls that were inside a handler at once.
  int most_unary_at_once() const { return most_at_once_.load(); }
  //! Streams open now.
  int open_streams() const;
  //! Ends every held stream OK.
  void release_streams();
  //! The next worker session opened, or null after `limit`.
  std::shared_ptr<FakeSession> next_session(std::chrono::milliseconds limit);
  void session_opened(std::shared_ptr<FakeSession> session);

  // The service calls these from gRPC's threads.
  UnaryAnswer answer_unary(RecordedCall call);
  StreamScript answer_stream(RecordedCall call);
  //! A held stream, and how to end it; the id is its key in the list.
  int stream_opened(std::function<void()> finish);
  void stream_closed(int id);

 private:
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::vector<RecordedCall> calls_;
  UnaryHandler unary_;
  StreamHandler stream_;
  std::map<int, std::function<void()>> held_;
  std::vector<std::shared_ptr<FakeSession>> sessions_;
  std::condition_variable session_arrived_;
  int last_hold_ = 0;
  int open_streams_ = 0;
  std::atomic<int> at_once_{0};
  std::atomic<int> most_at_once_{0};
};

}  // namespace controlplane_fake
