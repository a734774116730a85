// A worker that takes its provider keys from the control plane, against the fake control plane:
// the KeyRequests of an assignment's pre-warm, the answers reaching the handler through the
// process-wide resolver chain, the current place, and a stream that drops while a pre-warm
// waits. The chain keeps every resolver for the life of the process, repeated runs of a test
// included, so each test names its providers afresh.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../llm/event_capture.hpp"
#include "../runtime/async_support.hpp"
#include "controlplane/key_client.hpp"
#include "controlplane/worker_config.hpp"
#include "controlplane/worker_session.hpp"
#include "fake_control_plane.hpp"
#include "llm/api_keys.hpp"

namespace controlplane_worker_keys_test {

namespace {

using namespace std::chrono_literals;
using namespace vornek;
using namespace vornek::controlplane;
using controlplane_fake::FakeControlPlane;
using controlplane_fake::FakeSession;
using runtime::Awaitable;

// A provider name no earlier test or repetition has used.
std::string fresh_name(const char* prefix) {
  return std::string(prefix) + "-" + common::Uuid::new_v4().to_string();
}

// Resolves, through the chain, each provider the assignment's input lists under "resolve", and
// answers {provider: key, or null when there is none}.
class ResolvingHandler final : public AssignmentHandler {
 public:
  Awaitable<std::expected<nlohmann::json, std::string>> handle(AssignmentContext context) override {
    ++started;
    const auto& in = context.assignment.input_json;
    const auto input = nlohmann::json::parse(std::string(in.begin(), in.end()));
    nlohmann::json out = nlohmann::json::object();
    for (const auto& provider : input.at("resolve")) {
      const std::string name = provider.get<std::string>();
      auto key = llm::resolve_api_key(name, std::nullopt);
      out[name] = key ? nlohmann::json(*key) : nlohmann::json();
    }
    co_return out;
  }

  std::atomic<int> started{0};
};

// Knows no key; records the place each resolution of its provider was made in.
class PlaceProbe final : public llm::KeyResolver {
 public:
  explicit PlaceProbe(std::string provider) : provider_(std::move(provider)) {}
  std::optional<std::string> resolve(std::string_view provider,
                                     const std::optional<std::string>& place) override {
    if (provider != provider_) return std::nullopt;
    std::lock_guard lock(mutex_);
    places_.push_back(place);
    return std::nullopt;
  }
  std::vector<std::optional<std::string>> places() {
    std::lock_guard lock(mutex_);
    return places_;
  }

 private:
  std::string provider_;
  std::mutex mutex_;
  std::vector<std::optional<std::string>> places_;
};

// The current place is the process's: a test that moves it puts it back, however it ends.
struct PlaceReset {
  ~PlaceReset() { llm::set_current_place(std::nullopt); }
};

common::Uuid id(std::uint8_t last) {
  common::Uuid::Bytes b{};
  b[15] = last;
  return common::Uuid(b);
}

Assignment resolving(std::uint8_t run, const std::vector<std::string>& providers) {
  Assignment a;
  a.envelope_version = 3;
  a.run_id = id(run);
  a.workflow_name = "keys";
  const std::string input = nlohmann::json{{"resolve", providers}}.dump();
  a.input_json.assign(input.begin(), input.end());
  a.attempt = 1;
  return a;
}

void send(FakeSession& session, const ServerToWorker& frame) {
  session.send(encode_frame(frame));
}

template <class Frame>
Frame next(FakeSession& session) {
  auto payload = session.next_payload(2s);
  if (!payload) throw std::runtime_error("no frame from the worker within 2 s");
  auto frame = decode_worker_frame(*payload);
  if (!frame) throw std::runtime_error("undecodable frame: " + frame.error().message());
  if (!std::holds_alternative<Frame>(*frame))
    throw std::runtime_error("unexpected frame of index " + std::to_string(frame->index()));
  return std::get<Frame>(std::move(*frame));
}

// A steady clock that moves only when the test says.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  KeyClient::Clock clock() const {
    return [ms = ms, start = start] { return start + std::chrono::milliseconds(ms->load()); };
  }
  void advance(std::chrono::milliseconds by) { ms->fetch_add(by.count()); }
};

struct Worker {
  std::shared_ptr<runtime::Runtime> runtime = runtime::testing::make_runtime();
  std::shared_ptr<ResolvingHandler> handler = std::make_shared<ResolvingHandler>();
  std::unique_ptr<WorkerSession> worker;
  runtime::JoinHandle<std::expected<SessionEnd, ControlPlaneError>> run;
  std::shared_ptr<FakeSession> session;

  Worker(WorkerConfig config, std::shared_ptr<KeyClient> keys)
      : worker(std::make_unique<WorkerSession>(std::move(config))) {
    worker->shared()->keys = std::move(keys);
  }

  // A new session, its Hello taken.
  void open(FakeControlPlane& fake) {
    run = runtime::spawn(*runtime, worker->run(handler));
    session = fake.next_session(5s);
    if (!session) throw std::runtime_error("no session within 5 s");
    (void)next<HelloFrame>(*session);
  }
  void establish(FakeControlPlane& fake) {
    open(fake);
    send(*session, WelcomeFrame{3, common::Uuid::new_v4(), 3});
  }

  std::expected<SessionEnd, ControlPlaneError> result() {
    auto ended = runtime::testing::finish(run);
    if (!ended) throw std::runtime_error("run did not end: " + ended.error().message());
    return std::move(*ended);
  }
};

WorkerConfig config_for(const FakeControlPlane& fake) {
  WorkerConfig config(fake.endpoint(), "edge");
  config.bearer_token = common::SecretString("t0k");
  return config;
}

TEST(WorkerKeys, KeysArriveBeforeTheHandlerAndAnswerThroughTheChain) {
  llm::testing::EventCapture events("trace");
  PlaceReset reset;
  FakeControlPlane fake;
  ManualClock clock;
  const std::string a = fresh_name("wk-a");
  const std::string b = fresh_name("wk-b");
  const std::string probe = fresh_name("wk-probe");
  auto places = std::make_shared<PlaceProbe>(probe);
  llm::register_key_resolver(places);
  auto config = config_for(fake);
  config.key_providers = {a, b};
  config.key_place = "eu-1";
  config.provider_keys.emplace(b, common::SecretString("sk-configured-b"));
  Worker w(config, std::make_shared<KeyClient>(clock.clock()));
  w.establish(fake);

  send(*w.session, resolving(1, {a, b, probe}));
  auto ask_a = next<KeyRequestFrame>(*w.session);
  EXPECT_EQ(ask_a.provider, a);
  EXPECT_EQ(ask_a.envelope_version, 3u);
  // The fixed key does not spare the request: only the control plane's cache counts.
  send(*w.session, KeyResponseFrame{3, ask_a.request_id, "sk-cp-a", 60, 1});
  auto ask_b = next<KeyRequestFrame>(*w.session);
  EXPECT_EQ(ask_b.provider, b);
  EXPECT_EQ(w.handler->started.load(), 0);
  send(*w.session, KeyResponseFrame{3, ask_b.request_id, "sk-cp-b", std::nullopt, 1});
  auto first = next<AssignmentResultFrame>(*w.session);
  EXPECT_EQ(first.outcome, RunOutcome::Completed) << first.error.value_or("");
  // The configured key answers before the control plane's.
  const auto expected = nlohmann::json{{a, "sk-cp-a"}, {b, "sk-configured-b"}, {probe, nullptr}};
  EXPECT_EQ(nlohmann::json::parse(first.output_json), expected);
  EXPECT_EQ(places->places(), std::vector<std::optional<std::string>>{"eu-1"});

  // Both keys are fresh: the next assignment asks for nothing.
  send(*w.session, resolving(2, {a}));
  auto second = next<AssignmentResultFrame>(*w.session);
  EXPECT_EQ(nlohmann::json::parse(second.output_json), (nlohmann::json{{a, "sk-cp-a"}}));
  w.session->finish(grpc::Status::OK);
  EXPECT_EQ(w.result().value(), SessionEnd::Closed);

  // The next session takes the requests: a's lifetime is over, b's has none.
  clock.advance(60s);
  w.establish(fake);
  send(*w.session, resolving(3, {a, b}));
  auto again = next<KeyRequestFrame>(*w.session);
  EXPECT_EQ(again.provider, a);
  send(*w.session, KeyResponseFrame{3, again.request_id, "sk-cp-a2", 60, 2});
  auto third = next<AssignmentResultFrame>(*w.session);
  EXPECT_EQ(nlohmann::json::parse(third.output_json),
            (nlohmann::json{{a, "sk-cp-a2"}, {b, "sk-configured-b"}}));
  w.session->finish(grpc::Status::OK);
  EXPECT_TRUE(w.result());

  const auto lines = events.take();
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines)
    for (const char* secret : {"sk-cp-a", "sk-cp-b", "sk-configured-b", "t0k"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(WorkerKeys, NoKeyProvidersMeansNoRequestAndTheCurrentPlaceUntouched) {
  FakeControlPlane fake;
  const std::string probe = fresh_name("wk-probe");
  auto places = std::make_shared<PlaceProbe>(probe);
  llm::register_key_resolver(places);
  PlaceReset reset;
  llm::set_current_place("before-" + probe);
  auto config = config_for(fake);
  config.key_place = "unused-place";
  Worker w(config, std::make_shared<KeyClient>());
  w.establish(fake);
  send(*w.session, resolving(1, {probe}));
  // The result is the first frame back: no KeyRequest went before it.
  auto result = next<AssignmentResultFrame>(*w.session);
  EXPECT_EQ(result.outcome, RunOutcome::Completed);
  EXPECT_EQ(places->places(), std::vector<std::optional<std::string>>{"before-" + probe});
  w.session->finish(grpc::Status::OK);
  EXPECT_TRUE(w.result());
}

// The stream ends while the pre-warm waits for its first answer: that wait runs out, the next
// provider finds the queue closed, and the assignment, cancelled with its session, reports that
// its result could not be sent. The handler never runs.
TEST(WorkerKeys, StreamDropWhilePreWarmWaits) {
  llm::testing::EventCapture events("debug");
  FakeControlPlane fake;
  const std::string a = fresh_name("wk-drop-a");
  const std::string b = fresh_name("wk-drop-b");
  auto config = config_for(fake);
  config.key_providers = {a, b};
  Worker w(config, std::make_shared<KeyClient>(&std::chrono::steady_clock::now, 1s));
  w.establish(fake);
  send(*w.session, resolving(1, {a, b}));
  EXPECT_EQ(next<KeyRequestFrame>(*w.session).provider, a);
  w.session->finish(grpc::Status::OK);
  EXPECT_EQ(w.result().value(), SessionEnd::Closed);

  const std::string sent_failure =
      "WARN vornek_controlplane::worker failed to send AssignmentResult";
  std::vector<std::string> seen;
  auto reported = [&] {
    for (auto& line : events.take())
      if (!line.starts_with("INFO")) seen.push_back(std::move(line));
    return !seen.empty() && seen.back().starts_with(sent_failure);
  };
  ASSERT_TRUE(runtime::testing::eventually(reported)) << ::testing::PrintToString(seen);
  auto timed_out = [](const std::string& provider) {
    return "DEBUG vornek_controlplane::client::key_client pre_warm: no key response (timeout or "
           "dropped); leaving uncached provider=\"" +
           provider + "\"";
  };
  // The second provider is refused at once when the session had closed its queue by the time the
  // first wait ran out (the usual order); on a machine slow enough to close it later, its request
  // went into the dying queue and ran out too. Either way the pre-warm ends and the run is named.
  std::vector<std::string> expected = {
      timed_out(a),
      "DEBUG vornek_controlplane::worker control-plane key pre-warm failed; falling through to env "
      "error=\"gRPC transport error: worker outbound closed before KeyRequest\"",
      sent_failure +
          " error=\"worker outbox closed: channel closed\" "
          "run_id=\"00000000-0000-0000-0000-000000000001\"",
  };
  if (seen.size() == 3 && seen[1] == timed_out(b)) expected[1] = timed_out(b);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(w.handler->started.load(), 0);
}

// The first frame's debugging form goes into the handshake's error text; a key in it does not.
TEST(WorkerKeys, KeyResponseInPlaceOfWelcomeKeepsItsKeyOutOfTheError) {
  FakeControlPlane fake;
  Worker w(config_for(fake), std::make_shared<KeyClient>());
  w.open(fake);
  send(*w.session, KeyResponseFrame{3, id(1), "sk-first-frame", 5, 1});
  auto ended = w.result();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(),
            "gRPC transport error: expected Welcome as first server frame, got "
            "KeyResponse(KeyResponse { envelope_version: 3, request_id: "
            "00000000-0000-0000-0000-000000000001, key: Some(\"<REDACTED>\"), ttl_secs: Some(5), "
            "version: 1 })");
}

}  // namespace

}  // namespace controlplane_worker_keys_test
