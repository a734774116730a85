// The worker session against the fake control plane, one scenario each: the handshake's
// failures, assignments and offers with their results, cancellation, drains and the teardown.

#include "controlplane/worker_session.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "../llm/event_capture.hpp"
#include "../runtime/async_support.hpp"
#include "controlplane/envelope.hpp"
#include "controlplane/worker_config.hpp"
#include "fake_control_plane.hpp"
#include "runtime/time.hpp"
#include "socket_keepalive.hpp"

namespace controlplane_worker_session_test {

namespace {

using namespace std::chrono_literals;
using namespace vornek;
using namespace vornek::controlplane;
using controlplane_fake::FakeControlPlane;
using controlplane_fake::FakeSession;
using controlplane_test_sockets::keepalive_of_sockets_to;
using controlplane_test_sockets::port_of;
using runtime::Awaitable;

// The handler behaves as the assignment's workflow name says: "echo" answers its input, "fail"
// fails with "boom", "slow" takes a second, "gate" waits until the test opens the gate.
class TestHandler final : public AssignmentHandler {
 public:
  // A coroutine that picks its behaviour from the workflow name; besides the four names above,
  // "ask", "ask50" and "ask2" put questions to the control plane. "echo" has no branch of its own:
  // a name that matches none runs straight down to the last line, which returns the parsed input.
  // "slow" and "gate" also end there once their wait is over.
  Awaitable<std::expected<nlohmann::json, std::string>> handle(AssignmentContext context) override {
    // Counted on entry, before the first wait, so a test can poll this number to learn that an
    // assignment has reached the handler before it sends a Cancel, a Drain or the end of the
    // stream.
    ++started;
    const auto& name = context.assignment.workflow_name;
    if (name == "fail") co_return std::unexpected(std::string("boom"));
    // Both names ask the same question; only "ask50" sets a limit, so "ask" waits until it is
    // answered or cancelled. A failed request turns into the run's error text, which is how the
    // timeout message reaches the AssignmentResult.
    if (name == "ask" || name == "ask50") {
      std::optional<std::uint64_t> limit;
      if (name == "ask50") limit = 50;
      auto asking = WorkerSession::request_input(context, "p?", nlohmann::json{{"m", 1}}, limit);
      auto answer = co_await std::move(asking);
      if (!answer) co_return std::unexpected(answer.error().message());
      co_return std::move(*answer);
    }
    // Both requests are spawned before either is joined, so two questions of one run are open at
    // the same time. The array follows the order of asking, not of answering: with "b" sent to the
    // second question first and "a" to the first one after it, the output is still ["a","b"].
    if (name == "ask2") {
      auto rt = runtime::Runtime::current();
      auto first = runtime::spawn(*rt, WorkerSession::request_input(context, "1", {}, {}));
      auto second = runtime::spawn(*rt, WorkerSession::request_input(context, "2", {}, {}));
      auto one = co_await first.join();
      auto two = co_await second.join();
      co_return nlohmann::json::array({one->value(), two->value()});
    }
    if (name == "slow") co_await runtime::sleep(1s);
    // The token serves as a latch: a test opens the gate by cancelling it. This is separate from
    // the assignment's own token, which a CancelFrame for the run concerns.
    if (name == "gate") {
      auto waiting = gate.cancelled();
      co_await std::move(waiting);
    }
    {
      // Reached only after the waits above, so a run cancelled in "slow" or "gate" leaves no
      // context here, and the "ask" runs return earlier still. The teardown test counts on this.
      // The lock covers only the push, as several runs may be in the handler at once.
      std::lock_guard lock(mutex);
      contexts.push_back(context);
    }
    const auto& in = context.assignment.input_json;
    co_return nlohmann::json::parse(std::string(in.begin(), in.end()));
  }

  // Atomic because test threads read it while handlers on the runtime raise it.
  std::atomic<int> started{0};
  runtime::CancellationToken gate;
  std::mutex mutex;
  // Copies of the contexts, kept so that a test can use one after its session has ended. Handlers
  // push under the mutex; the teardown test reads the list without it, after the run has returned.
  std::vector<AssignmentContext> contexts;
};

// All bytes are zero but the last, so id(1) prints as 00000000-0000-0000-0000-000000000001, the
// form the expected error texts spell out.
common::Uuid id(std::uint8_t last) {
  common::Uuid::Bytes b{};
  b[15] = last;
  return common::Uuid(b);
}

// Builds the input {"r":N} byte by byte with a single digit, so run must be 0 to 9 for a workflow
// that parses its input. Run 10 would give '0' + 10, which is ':', and no valid JSON; runs 10 and
// 11 are used only with "ask50" and "ask", which return before the parse.
Assignment assignment(std::uint8_t run, std::string workflow,
                      std::optional<std::uint64_t> deadline_ms = std::nullopt) {
  Assignment a;
  a.envelope_version = 3;
  a.run_id = id(run);
  a.workflow_name = std::move(workflow);
  a.input_json = {'{', '"', 'r', '"', ':', static_cast<std::uint8_t>('0' + run), '}'};
  a.deadline_ms = deadline_ms;
  a.attempt = 1;
  return a;
}

// Takes well-formed frames only. A test that wants broken bytes on the wire calls session.send on
// the raw payload instead.
void send(FakeSession& session, const ServerToWorker& frame) {
  session.send(encode_frame(frame));
}

// Throws instead of asserting, because the ASSERT macros work only in functions returning void;
// GoogleTest reports the exception as a failure of the test. The 2 s limit keeps a silent worker
// from hanging the run.
WorkerToServer next_frame(FakeSession& session) {
  auto payload = session.next_payload(2s);
  if (!payload) throw std::runtime_error("no frame from the worker within 2 s");
  auto frame = decode_worker_frame(*payload);
  if (!frame) throw std::runtime_error("undecodable frame: " + frame.error().message());
  return std::move(*frame);
}

// Strict about order: the very next frame must be of the given type, and any other, a heartbeat
// included, throws. That makes each call also a check that nothing came in between. The index in
// the message is the frame's position in the WorkerToServer variant.
template <class Frame>
Frame next(FakeSession& session) {
  auto frame = next_frame(session);
  if (!std::holds_alternative<Frame>(frame))
    throw std::runtime_error("unexpected frame of index " + std::to_string(frame.index()));
  return std::get<Frame>(std::move(frame));
}

// The node name and the token come back in the checks: Hello must carry "edge", and the call's
// authorization must read "Bearer t0k".
WorkerConfig config_for(const FakeControlPlane& fake) {
  WorkerConfig config(fake.endpoint(), "edge");
  config.bearer_token = common::SecretString("t0k");
  return config;
}

// One worker running against a fake, with all it needs to live. Members are destroyed in reverse
// order, so the join handle goes before the session object it runs on, and the runtime goes last;
// keep that order when adding fields.
struct Running {
  std::shared_ptr<runtime::Runtime> runtime = runtime::testing::make_runtime();
  std::shared_ptr<TestHandler> handler = std::make_shared<TestHandler>();
  std::unique_ptr<WorkerSession> worker;
  runtime::JoinHandle<std::expected<SessionEnd, ControlPlaneError>> run;
  std::shared_ptr<FakeSession> session;

  // Starts the run at once and then blocks until the fake sees a call. The session stays null when
  // none comes within session_wait, so a test must check it before use; one that expects no call
  // passes a short wait.
  Running(FakeControlPlane& fake, WorkerConfig config, std::chrono::milliseconds session_wait = 5s)
      : worker(std::make_unique<WorkerSession>(std::move(config))) {
    run = runtime::spawn(*runtime, worker->run(handler));
    session = fake.next_session(session_wait);
  }

  // Hello, then Welcome: the session is in its frame loop.
  void establish() {
    ASSERT_TRUE(session);
    auto hello = next<HelloFrame>(*session);
    EXPECT_EQ(hello.node_id, "edge");
    send(*session, WelcomeFrame{3, common::Uuid::new_v4(), 3});
  }

  // Two layers of result: the outer one says whether the task ended in time and throws here if
  // not, the inner one is the session's own outcome, which is handed to the test whether it is
  // success or error.
  std::expected<SessionEnd, ControlPlaneError> result() {
    auto ended = runtime::testing::finish(run);
    if (!ended) throw std::runtime_error("run did not end: " + ended.error().message());
    return std::move(*ended);
  }
};

// Each row answers the Hello in its own way and names how the error text must begin. A Reject and
// an UNAUTHENTICATED status both come out as "unauthenticated", while other statuses and an early
// close are transport errors.
TEST(WorkerSession, HandshakeFailuresEndTheRunWithoutHandlingAnything) {
  struct Row {
    const char* name;
    std::function<void(FakeSession&)> server;
    std::string message;
  };
  const Row rows[] = {
      {"assignment first", [](FakeSession& s) { send(s, assignment(1, "echo")); },
       "gRPC transport error: expected Welcome as first server frame, got Assignment(Assignment "
       "{ envelope_version: 3, run_id: 00000000-0000-0000-0000-000000000001"},
      {"reject", [](FakeSession& s) { send(s, RejectFrame{"not you"}); },
       "unauthenticated: not you"},
      {"closed", [](FakeSession& s) { s.finish(grpc::Status::OK); },
       "gRPC transport error: server closed stream before Welcome"},
      {"unauthenticated status",
       [](FakeSession& s) { s.finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "who")); },
       "unauthenticated: who"},
      {"other status",
       [](FakeSession& s) { s.finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "later")); },
       "gRPC transport error: code: 'The service is currently unavailable', message: \"later\""},
      {"undecodable", [](FakeSession& s) { s.send({0x09}); }, "compact encoding failed: "},
  };
  // A failed handshake ends the run, so each row needs a fresh control plane and worker.
  for (const auto& row : rows) {
    FakeControlPlane fake;
    Running r(fake, config_for(fake));
    ASSERT_TRUE(r.session) << row.name;
    EXPECT_EQ(r.session->authorization(), "Bearer t0k");
    (void)next<HelloFrame>(*r.session);
    row.server(*r.session);
    auto ended = r.result();
    ASSERT_FALSE(ended) << row.name;
    // Compared as a prefix: the text of the assignment row goes on with the remaining fields, and
    // that of the undecodable row with the decoder's detail.
    EXPECT_TRUE(ended.error().message().starts_with(row.message))
        << row.name << ": " << ended.error().message();
    EXPECT_EQ(r.handler->started, 0) << row.name;
  }
  // A token gRPC cannot carry fails before any call.
  FakeControlPlane fake;
  // The line break in the token cannot stand in a metadata value. No call is expected, so the wait
  // for a session is cut to 300 ms, and the null session at the end proves that none was made.
  auto config = config_for(fake);
  config.bearer_token = common::SecretString("a\nb");
  Running r(fake, config, 300ms);
  auto ended = r.result();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(),
            "unauthenticated: invalid bearer header: failed to parse metadata value");
  EXPECT_FALSE(r.session);
}

// All the scenarios share one session, and each reads its frames before the next is sent. A stray
// or doubled result from one of them would therefore show up as an unexpected frame in a later
// one.
TEST(WorkerSession, AssignmentsAndOffersReportTheirOutcomes) {
  FakeControlPlane fake;
  Running r(fake, config_for(fake));
  r.establish();
  send(*r.session, assignment(1, "echo"));
  auto done = next<AssignmentResultFrame>(*r.session);
  EXPECT_EQ(done.run_id, id(1));
  EXPECT_EQ(done.outcome, RunOutcome::Completed);
  EXPECT_EQ(done.output_json, R"({"r":1})");
  EXPECT_FALSE(done.error);

  send(*r.session, assignment(2, "fail"));
  auto failed = next<AssignmentResultFrame>(*r.session);
  EXPECT_EQ(failed.outcome, RunOutcome::Failed);
  EXPECT_EQ(failed.output_json, "");
  EXPECT_EQ(failed.error, "boom");

  // The handler would sleep for 1 s, but the deadline is 100 ms. The lower bound shows the
  // deadline was not cut short, and the upper bound of 900 ms shows that the failure was reported
  // without waiting for the sleep to end.
  const auto started = std::chrono::steady_clock::now();
  send(*r.session, assignment(3, "slow", 100));
  auto late = next<AssignmentResultFrame>(*r.session);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(late.outcome, RunOutcome::Failed);
  EXPECT_EQ(late.error, "deadline exceeded");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 900ms);

  // A deadline beyond the clock's range is none: it once wrapped into one already passed.
  send(*r.session, assignment(6, "echo", std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(next<AssignmentResultFrame>(*r.session).outcome, RunOutcome::Completed);

  // An offer gets one frame more than an assignment: first the decision, where an empty decline
  // means accepted, then the result of the run, with no further word from the control plane.
  send(*r.session, Offer{3, assignment(4, "echo")});
  auto decision = next<OfferDecisionFrame>(*r.session);
  EXPECT_EQ(decision.run_id, id(4));
  EXPECT_FALSE(decision.decline);
  EXPECT_EQ(next<AssignmentResultFrame>(*r.session).run_id, id(4));

  // Malformed frames, a late Welcome and an unknown Cancel change nothing.
  r.session->send({0x63});
  send(*r.session, WelcomeFrame{3, id(9), 3});
  send(*r.session, CancelFrame{3, id(77)});
  send(*r.session, assignment(5, "gate"));
  // Runs 1, 2, 3, 6 and 4 have entered the handler before, so the sixth start is run 5 at its
  // gate. Waiting for it makes the Cancel hit a running handler. The malformed frame, the Welcome
  // and the unknown Cancel add no start.
  auto settled = [&] { return r.handler->started.load() == 6; };
  runtime::testing::eventually(settled);
  send(*r.session, CancelFrame{3, id(5)});
  auto cancelled = next<AssignmentResultFrame>(*r.session);
  EXPECT_EQ(cancelled.run_id, id(5));
  EXPECT_EQ(cancelled.outcome, RunOutcome::Cancelled);
  // A cancelled run carries no error text, unlike a failed one or one past its deadline.
  EXPECT_FALSE(cancelled.error);

  // A drain with nothing running ends the session after that frame.
  send(*r.session, DrainFrame{3, false});
  EXPECT_EQ(r.result().value(), SessionEnd::Drained);
  EXPECT_EQ(r.worker->shared()->in_flight_count.load(), 0u);
}

// The session's connection probes a control plane that went silent after 30 s, besides its
// HTTP/2 pings: the options read back from the connected socket.
TEST(WorkerSession, TheSessionConnectionKeepsAliveOverTcp) {
  FakeControlPlane fake;
  Running running(fake, config_for(fake));
  running.establish();
  // One pair of the keepalive switch and its seconds. The comparison covers the whole list, so it
  // also requires that exactly one socket to the fake's port is found.
  const std::vector<std::pair<int, int>> on_for_30s = {{1, 30}};
  EXPECT_EQ(keepalive_of_sockets_to(port_of(fake.endpoint())), on_for_30s);
  running.worker->shutdown_token().cancel();
  EXPECT_TRUE(running.result().has_value());
}

// A drain while a run is still going: the session ends once its result is sent, without waiting
// for another frame from the control plane.
TEST(WorkerSession, DrainEndsTheSessionWhenTheLastRunFinishes) {
  FakeControlPlane fake;
  Running r(fake, config_for(fake));
  r.establish();
  send(*r.session, assignment(1, "gate"));
  // The Drain must find the run already in the handler; with nothing running it would end the
  // session at once, which is the case tested above.
  runtime::testing::eventually([&] { return r.handler->started.load() == 1; });
  send(*r.session, DrainFrame{3, false});
  // Gives the session time to take in the Drain, so that the check below shows it staying open for
  // the run and not merely being slow to read the frame.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(r.run.is_finished());
  // From here on the fake sends nothing more. The finished run itself has to wake the session and
  // end it.
  r.handler->gate.cancel();
  auto done = next<AssignmentResultFrame>(*r.session);
  EXPECT_EQ(done.outcome, RunOutcome::Completed);
  EXPECT_EQ(r.result().value(), SessionEnd::Drained);
}

// Two assignments of one run id: the first to finish leaves the second's entry alone, so a
// Cancel still reaches the second.
TEST(WorkerSession, RepeatedRunIdStaysCancellable) {
  // Run 1 is started twice, first as "gate", then as "slow". Opening the gate ends the first while
  // the second is still in its 1 s sleep. Were the first to remove the entry by run id alone, the
  // Cancel would find nothing and the second would end as Completed.
  FakeControlPlane fake;
  Running r(fake, config_for(fake));
  r.establish();
  send(*r.session, assignment(1, "gate"));
  runtime::testing::eventually([&] { return r.handler->started.load() == 1; });
  Assignment again = assignment(1, "slow");
  again.workflow_name = "slow";
  send(*r.session, again);
  runtime::testing::eventually([&] { return r.handler->started.load() == 2; });
  r.handler->gate.cancel();
  EXPECT_EQ(next<AssignmentResultFrame>(*r.session).outcome, RunOutcome::Completed);
  send(*r.session, CancelFrame{3, id(1)});
  EXPECT_EQ(next<AssignmentResultFrame>(*r.session).outcome, RunOutcome::Cancelled);
  r.session->finish(grpc::Status::OK);
  EXPECT_TRUE(r.result());
}

TEST(WorkerSession, TeardownCancelsWhatRunsAndClosesTheOutbox) {
  FakeControlPlane fake;
  Running r(fake, config_for(fake));
  r.establish();
  send(*r.session, assignment(1, "echo"));
  (void)next<AssignmentResultFrame>(*r.session);
  send(*r.session, assignment(2, "gate"));
  // The second start is the gated run. The stream must end while it is waiting, or there would be
  // nothing for the teardown to cancel.
  runtime::testing::eventually([&] { return r.handler->started.load() == 2; });
  r.session->finish(grpc::Status::OK);
  EXPECT_EQ(r.result().value(), SessionEnd::Closed);
  // Both the count and the map must be clear by the time run returns, not at some later moment.
  EXPECT_EQ(r.worker->shared()->in_flight_count.load(), 0u);
  EXPECT_TRUE(r.worker->shared()->in_flight.empty());
  // Only the echo run recorded its context; the gated one was cancelled before it got that far.
  ASSERT_EQ(r.handler->contexts.size(), 1u);
  const auto& context = r.handler->contexts[0];
  // This run completed long before the stream ended, yet its token is cancelled too: the end of
  // the session reaches contexts that outlive their run.
  EXPECT_TRUE(context.token.is_cancelled());
  // Emitting on a context whose session is gone must return an error and not hang. The outer
  // result is that of block_on, the inner one that of the emit.
  auto emitted = runtime::testing::block_on(
      *r.runtime, WorkerSession::emit_event(context, "step", nlohmann::json{{"x", 1}}));
  ASSERT_TRUE(emitted);
  ASSERT_FALSE(*emitted);
  EXPECT_EQ(emitted->error().message(), "gRPC transport error: internal channel closed");
  r.handler->gate.cancel();
}

TEST(WorkerSession, ShutdownEndsTheSessionAtEveryStage) {
  auto rt = runtime::testing::make_runtime();
  auto handler = std::make_shared<TestHandler>();
  {
    // Cancelled before run: the session ends without waiting for a Welcome.
    FakeControlPlane idle;
    // The token is cancelled before run is called, so the request has to be remembered and not
    // only delivered to a waiter.
    auto early = std::make_unique<WorkerSession>(config_for(idle));
    early->shutdown_token().cancel();
    auto ended = runtime::testing::block_on(*rt, early->run(handler));
    ASSERT_TRUE(ended);
    ASSERT_TRUE(*ended);
    EXPECT_EQ(**ended, SessionEnd::Closed);
  }

  FakeControlPlane fake;
  auto config = config_for(fake);
  // While it waits for a Welcome that never comes.
  auto worker = std::make_unique<WorkerSession>(config);
  auto run = runtime::spawn(*rt, worker->run(handler));
  auto session = fake.next_session(5s);
  ASSERT_TRUE(session);
  (void)next<HelloFrame>(*session);
  // The Hello has been read and no Welcome sent, so the session is waiting in its handshake at
  // this point.
  worker->shutdown_token().cancel();
  auto ended = runtime::testing::finish(run);
  ASSERT_TRUE(ended);
  ASSERT_TRUE(*ended);
  EXPECT_EQ(**ended, SessionEnd::Closed);
  // Looks at the other end: the call must be over for the server as well, not just the worker's
  // task.
  EXPECT_TRUE(session->wait_done(2s));

  // And while the loop waits.
  auto again = std::make_unique<WorkerSession>(config);
  auto waiting = runtime::spawn(*rt, again->run(handler));
  auto second = fake.next_session(5s);
  ASSERT_TRUE(second);
  (void)next<HelloFrame>(*second);
  send(*second, WelcomeFrame{3, id(2), 3});
  // A full round trip before the shutdown proves that the session has passed its handshake and is
  // in the frame loop.
  send(*second, assignment(1, "echo"));
  (void)next<AssignmentResultFrame>(*second);
  again->shutdown_token().cancel();
  auto stopped = runtime::testing::finish(waiting);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
}

TEST(WorkerSession, HeartbeatsLeaveOneIntervalApartWithTheRunningCount) {
  FakeControlPlane fake;
  auto config = config_for(fake);
  config.heartbeat_interval = 150ms;
  config.admission = AdmissionFixed{4};
  // The config is copied into the worker, but the copy shares this source. What the test changes
  // in it later is therefore seen by the running session.
  config.vram_source = std::make_shared<VramSource>();
  config.vram_source->entries = {100, 250};
  Running r(fake, config);
  r.establish();
  // Taken after the Welcome was sent, so the worker's interval may have begun slightly earlier;
  // the check for 140 ms instead of 150 ms leaves room for that.
  const auto welcomed = std::chrono::steady_clock::now();
  send(*r.session, assignment(1, "gate"));
  auto beat = next<HeartbeatFrame>(*r.session);
  EXPECT_GE(std::chrono::steady_clock::now() - welcomed, 140ms);
  EXPECT_EQ(beat.in_flight, 1u);
  ASSERT_TRUE(beat.load);
  // One of four slots is taken: (4 - 1) / 4 = 0.75. The reserved figure is the sum 100 + 250.
  EXPECT_EQ(beat.load->headroom, 0.75f);
  EXPECT_EQ(beat.load->vram_reserved_mb, 350u);
  {
    // Read at each beat: an entry without a figure leaves the sum out.
    std::unique_lock lock(config.vram_source->mutex);
    // Added before the gate opens, so a beat that reports no running work was built after the
    // entry was in place. The lock is needed because the heartbeat reads the list from another
    // thread.
    config.vram_source->entries.push_back(std::nullopt);
  }
  r.handler->gate.cancel();
  // Beats go on meanwhile; one built as the result went out may still count the run.
  bool resulted = false;
  HeartbeatFrame idle;
  // Starts from 1 so that the loop cannot end before a real beat of zero has been read. With the
  // frames result, beat of 1, beat of 0, it stops after the third; a result alone or a zero beat
  // alone is not enough.
  for (idle.in_flight = 1; !resulted || idle.in_flight != 0;) {
    auto frame = next_frame(*r.session);
    if (std::holds_alternative<AssignmentResultFrame>(frame)) resulted = true;
    if (auto* heartbeat = std::get_if<HeartbeatFrame>(&frame)) idle = std::move(*heartbeat);
  }
  ASSERT_TRUE(idle.load);
  EXPECT_FALSE(idle.load->vram_reserved_mb);
  r.session->finish(grpc::Status::OK);
  EXPECT_TRUE(r.result());
}

// Three sessions that reach their frame loop and end, each followed by the first back-off; then
// sessions that fail before Welcome stretch it, and the limit ends the loop with the last failure.
TEST(WorkerSession, ReconnectsWithBackoffThatOnlyFailuresInARowStretch) {
  vornek::llm::testing::EventCapture events("warn");
  FakeControlPlane fake;
  auto config = config_for(fake);
  config.reconnect.initial = 20ms;
  config.reconnect.max_attempts = 3;
  WorkerSession worker(config);
  auto rt = runtime::testing::make_runtime();
  auto handler = std::make_shared<TestHandler>();
  auto run = runtime::spawn(*rt, worker.run_reconnecting(handler));
  // Sessions 0 to 2 get a Welcome, so the count starts afresh after each: attempt 1, 20 ms.
  // Session 3 fails before Welcome and makes it attempt 2, 40 ms. Session 4 is the third in a row,
  // which reaches max_attempts, so its error is returned and not logged as a retry. That gives
  // five sessions and four warnings.
  for (int i = 0; i < 5; ++i) {
    auto session = fake.next_session(5s);
    ASSERT_TRUE(session) << i;
    // The same Hello every time.
    EXPECT_EQ(next<HelloFrame>(*session).node_id, "edge");
    if (i < 3) send(*session, WelcomeFrame{3, id(1), 3});
    session->finish(grpc::Status::OK);
  }
  auto ended = runtime::testing::finish(run);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().message(), "gRPC transport error: server closed stream before Welcome");
  const std::string clean_end =
      "WARN vornek_controlplane::worker worker disconnected; reconnecting attempt=1 backoff_ms=20";
  const std::vector<std::string> warned = {
      clean_end,
      clean_end,
      clean_end,
      "WARN vornek_controlplane::worker worker connection error; retrying attempt=2 "
      "error=\"gRPC transport error: server closed stream before Welcome\" backoff_ms=40",
  };
  EXPECT_EQ(events.take(), warned);
}

TEST(WorkerSession, FailedSessionsRetryAndTheLastFailureEndsTheLoop) {
  vornek::llm::testing::EventCapture events("warn");
  // Nothing is expected to listen on this port, so each connect fails. With a limit of 2, the
  // first failure is logged with its 10 ms back-off and the second ends the loop, which leaves a
  // single warning.
  WorkerConfig config("http://127.0.0.1:1", "edge");
  config.reconnect.initial = 10ms;
  config.reconnect.max_attempts = 2;
  WorkerSession worker(config);
  auto rt = runtime::testing::make_runtime();
  auto run = runtime::spawn(*rt, worker.run_reconnecting(std::make_shared<TestHandler>()));
  auto ended = runtime::testing::finish(run);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().message(), "gRPC transport error: connect: transport error");
  const std::vector<std::string> warned = {
      "WARN vornek_controlplane::worker worker connection error; retrying attempt=1 "
      "error=\"gRPC transport error: connect: transport error\" backoff_ms=10"};
  EXPECT_EQ(events.take(), warned);
}

// The question an input request sends, and its id.
std::string question_id(FakeSession& session, const std::string& prompt) {
  auto event = next<RunEventWire>(session);
  EXPECT_EQ(event.event_type, "input.request");
  auto data = nlohmann::json::parse(event.data_json);
  EXPECT_EQ(data.at("prompt"), prompt);
  const std::string id = data.at("request_id");
  EXPECT_EQ(id.size(), 36u);
  return id;
}

TEST(WorkerSession, InputRequestsAreAnsweredByTheirId) {
  FakeControlPlane fake;
  Running r(fake, config_for(fake));
  r.establish();
  struct Row {
    std::string answer;
    std::string output;
  };
  // The answer is parsed as JSON and written out again: blanks around 42 vanish, and "42 x", which
  // is not one JSON value, becomes null and not a failure of the run.
  const Row rows[] = {{R"({"ok":true})", R"({"ok":true})"}, {" 42 ", "42"}, {"42 x", "null"}};
  std::uint8_t run = 1;
  for (const auto& row : rows) {
    // Reads the event itself instead of calling question_id, because the exact text of its data is
    // compared below.
    send(*r.session, assignment(run, "ask"));
    auto event = next<RunEventWire>(*r.session);
    EXPECT_EQ(event.run_id, id(run));
    auto data = nlohmann::json::parse(event.data_json);
    // Compact, members in the order metadata, prompt, request_id.
    EXPECT_EQ(event.data_json, R"({"metadata":{"m":1},"prompt":"p?","request_id":")" +
                                   data.at("request_id").get<std::string>() + "\"}");
    // An unknown id changes nothing.
    send(*r.session, InputResponseFrame{3, id(run), "nobody", "1"});
    send(*r.session, InputResponseFrame{3, id(run), data.at("request_id"), row.answer});
    auto result = next<AssignmentResultFrame>(*r.session);
    EXPECT_EQ(result.output_json, row.output) << row.answer;
    ++run;
  }

  // Two requests of one run, answered the other way round.
  send(*r.session, assignment(9, "ask2"));
  const std::string first = question_id(*r.session, "1");
  const std::string second = question_id(*r.session, "2");
  send(*r.session, InputResponseFrame{3, id(9), second, "\"b\""});
  send(*r.session, InputResponseFrame{3, id(9), first, "\"a\""});
  EXPECT_EQ(next<AssignmentResultFrame>(*r.session).output_json, R"(["a","b"])");

  // No answer in time; a late one is only logged.
  send(*r.session, assignment(10, "ask50"));
  const std::string late = question_id(*r.session, "p?");
  auto timed_out = next<AssignmentResultFrame>(*r.session);
  EXPECT_EQ(timed_out.error, "gRPC transport error: timed out awaiting input");
  // The run is over, so this answer has nobody waiting. The next assignment working as usual shows
  // that the session took no harm from it.
  send(*r.session, InputResponseFrame{3, id(10), late, "1"});

  // Cancelled while it waits: the run ends cancelled and its request is gone.
  send(*r.session, assignment(11, "ask"));
  (void)question_id(*r.session, "p?");
  send(*r.session, CancelFrame{3, id(11)});
  EXPECT_EQ(next<AssignmentResultFrame>(*r.session).outcome, RunOutcome::Cancelled);
  // Polled, since the entry may go a little after the result has been sent. The map is shared with
  // the session and must be read under its mutex.
  runtime::testing::eventually([&] {
    std::lock_guard lock(r.worker->shared()->mutex);
    return r.worker->shared()->pending_inputs.empty();
  });
  r.session->finish(grpc::Status::OK);
  EXPECT_TRUE(r.result());
}

// A row without a message must succeed. The two rows for the same socket path differ only in TLS,
// so it is the combination that is refused, not the path.
TEST(WorkerSession, CreateReadsTheEndpointWithoutTraffic) {
  struct Row {
    std::string endpoint;
    bool tls;
    std::optional<std::string> message;
  };
  const Row rows[] = {
      {"", false, "gRPC transport error: invalid endpoint URI: invalid URI"},
      {"http://a b:1", false, "gRPC transport error: invalid endpoint URI: invalid URI"},
      {"unix:/tmp/w.sock", true,
       "TLS configuration error: cannot apply TLS config for unix domain socket"},
      {"unix:/tmp/w.sock", false, std::nullopt},
      // Nothing listens there: create does not try.
      {"http://127.0.0.1:1", false, std::nullopt},
  };
  for (const auto& row : rows) {
    WorkerConfig config(row.endpoint, "edge");
    if (row.tls) config.tls.emplace();
    auto worker = WorkerSession::create(config);
    if (row.message) {
      ASSERT_FALSE(worker) << row.endpoint;
      EXPECT_EQ(worker.error().message(), *row.message);
    } else {
      EXPECT_TRUE(worker) << row.endpoint;
    }
  }
  // A zero heartbeat period is refused before anything starts.
  WorkerConfig config("http://127.0.0.1:1", "edge");
  // The builder step takes the zero without complaint; create is where it is turned down.
  config.with_heartbeat_interval(0);
  auto worker = WorkerSession::create(config);
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error().message(),
            "gRPC transport error: invalid heartbeat interval: must be at least 1 ms");
}

TEST(WorkerConfig, BuilderSteps) {
  WorkerConfig config("http://h:1", "n");
  config.with_capability("llm", 1)
      .with_capability("llm", 1)
      .with_tag("zone", "a")
      .with_tag("zone", "b")
      .with_admission(AdmissionReactive{})
      .with_heartbeat_interval(1500);
  // Capabilities are appended, so naming the same one twice gives two entries, while a repeated
  // tag replaces the earlier value.
  EXPECT_EQ(config.capabilities.size(), 2u);
  EXPECT_EQ(config.tags.at("zone"), "b");
  EXPECT_TRUE(std::holds_alternative<AdmissionReactive>(config.admission));
  EXPECT_EQ(config.heartbeat_interval, 1500ms);
  // The remaining checks are on defaults: envelope version 3 alone, and no limit on reconnect
  // attempts.
  EXPECT_EQ(config.supported_envelope_versions, std::vector<std::uint32_t>{3});
  EXPECT_FALSE(config.reconnect.max_attempts);
}

TEST(ReconnectBackoff, DelaysDoubleUpToTheCap) {
  using std::chrono::milliseconds;
  const ReconnectBackoff defaults;
  // The delay is 500 ms times 2 to the power of the attempt, held at 30 s: attempt 5 gives 16000
  // ms, and attempt 6 would give 32000 ms and is capped. Attempt 1000 checks that a huge power
  // still ends at the cap.
  const std::pair<std::uint32_t, milliseconds> rows[] = {
      {0, 500ms}, {1, 1000ms}, {2, 2000ms}, {5, 16000ms}, {6, 30000ms}, {1000, 30000ms}};
  for (const auto& [attempt, expected] : rows)
    EXPECT_EQ(defaults.delay(attempt), expected) << attempt;
  ReconnectBackoff flat;
  flat.multiplier = 1.0f;
  EXPECT_EQ(flat.delay(9), 500ms);
  ReconnectBackoff inverted;
  // An initial delay above the cap is cut to it even at attempt 0.
  inverted.initial = std::chrono::seconds(60);
  EXPECT_EQ(inverted.delay(0), 30s);
}

TEST(HeartbeatLoad, HeadroomAndVram) {
  // With fixed admission, headroom is the free share of the slots: 3 of 4 is 0.75. Six runs on
  // four slots would be negative and are held at 0, and zero slots give 0 without a division by
  // zero. The other two kinds report 1 whatever the running count.
  EXPECT_EQ(heartbeat_load(AdmissionFixed{4}, 1, nullptr).headroom, 0.75f);
  EXPECT_EQ(heartbeat_load(AdmissionFixed{4}, 6, nullptr).headroom, 0.0f);
  EXPECT_EQ(heartbeat_load(AdmissionFixed{0}, 0, nullptr).headroom, 0.0f);
  EXPECT_EQ(heartbeat_load(AdmissionReactive{}, 9, nullptr).headroom, 1.0f);
  EXPECT_EQ(heartbeat_load(AdmissionVramBudget{8}, 9, nullptr).headroom, 1.0f);
  const std::vector<std::optional<std::uint64_t>> both = {100, 250};
  const std::vector<std::optional<std::uint64_t>> gap = {100, std::nullopt};
  const std::vector<std::optional<std::uint64_t>> none;
  // The sum is given only when every entry has a figure. An empty list also yields no value, which
  // keeps "nothing known" apart from a reservation of 0.
  EXPECT_EQ(heartbeat_load(AdmissionReactive{}, 0, &both).vram_reserved_mb, 350u);
  EXPECT_FALSE(heartbeat_load(AdmissionReactive{}, 0, &gap).vram_reserved_mb);
  EXPECT_FALSE(heartbeat_load(AdmissionReactive{}, 0, &none).vram_reserved_mb);
}

TEST(WorkerTls, ReadsCertKeyThenCaAndNamesTheFileThatFailed) {
  const std::string dir = ::testing::TempDir();
  const std::string cert = dir + "/cp_cert.pem";
  const std::string key = dir + "/cp_key.pem";
  // The contents are plain words, not PEM: loading only reads the files, and nothing at this stage
  // parses them.
  std::FILE* f = std::fopen(cert.c_str(), "w");
  std::fputs("CERT", f);
  std::fclose(f);
  f = std::fopen(key.c_str(), "w");
  std::fputs("KEY", f);
  std::fclose(f);
  auto missing_ca = with_mtls(WorkerConfig("http://h:1", "n"), cert, key, dir + "/cp_none.pem");
  ASSERT_FALSE(missing_ca);
  EXPECT_TRUE(missing_ca.error().message().starts_with(
      "TLS configuration error: TLS configuration error: failed to read CA cert " + dir +
      "/cp_none.pem: "))
      << missing_ca.error().message();
  // Both the certificate and the CA are missing here. That the error names the client certificate
  // shows it is read first.
  auto missing_cert = load_worker_tls(dir + "/cp_none.pem", key, dir + "/cp_none.pem");
  ASSERT_FALSE(missing_cert);
  EXPECT_NE(missing_cert.error().message().find("failed to read client cert"), std::string::npos);
  // The key file stands in as the CA as well, which is why "KEY" is expected in both fields below.
  auto configured = with_mtls(WorkerConfig("http://h:1", "n"), cert, key, key);
  ASSERT_TRUE(configured);
  ASSERT_TRUE(configured->tls);
  EXPECT_EQ(configured->tls->cert_chain_pem, "CERT");
  EXPECT_EQ(configured->tls->private_key_pem, "KEY");
  EXPECT_EQ(configured->tls->ca_pem, "KEY");
}

// The control plane drops the stream while two runs are open (one waiting for input). The
// worker comes back after the first back-off with the same Hello; nothing of the old runs
// reaches the new stream, each is named in the log instead; the run sent again as attempt 2
// ends exactly once.
TEST(WorkerSession, DroppedStreamMidRunReconnectsAndTheResentRunEndsOnce) {
  vornek::llm::testing::EventCapture events("warn");
  FakeControlPlane fake;
  auto config = config_for(fake);
  config.reconnect.initial = 100ms;
  config.heartbeat_interval = 100ms;
  config.admission = AdmissionFixed{4};
  WorkerSession worker(config);
  auto rt = runtime::testing::make_runtime();
  // The handler is not kept by the test, so its gate can never be opened. A completed result for
  // run 7 can therefore come only from the "echo" sent later.
  auto run = runtime::spawn(*rt, worker.run_reconnecting(std::make_shared<TestHandler>()));

  auto first = fake.next_session(5s);
  ASSERT_TRUE(first);
  const auto hello = next<HelloFrame>(*first);
  send(*first, WelcomeFrame{3, id(1), 3});
  send(*first, assignment(7, "gate"));
  send(*first, assignment(8, "ask"));
  (void)question_id(*first, "p?");
  // Both runs must be counted as open before the drop, or the log would not have to name both.
  ASSERT_TRUE(
      runtime::testing::eventually([&] { return worker.shared()->in_flight_count.load() == 2; }));
  first->finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "dropped"));
  const auto dropped = std::chrono::steady_clock::now();

  auto second = fake.next_session(5s);
  ASSERT_TRUE(second);
  // The back-off is 100 ms; the clock was read just after the stream was ended, hence the slack of
  // 10 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 90ms);
  EXPECT_EQ(next<HelloFrame>(*second), hello);
  send(*second, WelcomeFrame{3, id(2), 3});
  // The first frame after Hello must be an idle heartbeat. A result left over from the old stream
  // would arrive in its place and throw, and a run still counted from before would show in the
  // number.
  EXPECT_EQ(next<HeartbeatFrame>(*second).in_flight, 0u);
  auto again = assignment(7, "echo");
  again.attempt = 2;
  send(*second, again);
  std::vector<AssignmentResultFrame> results;
  // Reads for the whole 500 ms instead of stopping at the first result, since a second result for
  // the same run is what must not appear. Heartbeats in between are passed over.
  const auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto payload = second->next_payload(50ms);
    if (!payload) continue;
    auto frame = decode_worker_frame(*payload);
    ASSERT_TRUE(frame);
    if (auto* result = std::get_if<AssignmentResultFrame>(&*frame)) results.push_back(*result);
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].run_id, id(7));
  EXPECT_EQ(results[0].outcome, RunOutcome::Completed);
  EXPECT_EQ(results[0].output_json, R"({"r":7})");

  worker.shutdown_token().cancel();
  auto ended = runtime::testing::finish(run);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  const auto lines = events.take();
  // Searches for each run id in the lines instead of comparing the whole list, so the order in
  // which the two cancelled runs report does not matter.
  for (const std::string& run_id : {id(7).to_string(), id(8).to_string()}) {
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
      return line.find("failed to send AssignmentResult") != std::string::npos &&
             line.find(run_id) != std::string::npos;
    })) << run_id;
  }
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.ends_with("worker disconnected; reconnecting attempt=1 backoff_ms=100");
  }));
}

}  // namespace

}  // namespace controlplane_worker_session_test
