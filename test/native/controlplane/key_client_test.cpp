// The key client on its own: the test plays the session, taking the KeyRequests from the queue
// the client is bound to and handing answers to on_key_response, with a clock it moves by hand.

#include "controlplane/key_client.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../llm/event_capture.hpp"
#include "../runtime/async_support.hpp"
#include "runtime/time.hpp"

namespace controlplane_key_client_test {

namespace {

using namespace std::chrono_literals;
using namespace vornek;
using namespace vornek::controlplane;
using runtime::Awaitable;

using Requests = runtime::BoundedReceiver<WorkerToServer>;
using Warming = runtime::JoinHandle<std::expected<void, ControlPlaneError>>;

// The next frame the client queued, or none within `limit`.
Awaitable<std::optional<WorkerToServer>> receive_within(Requests& requests,
                                                        std::chrono::milliseconds limit) {
  auto waiting = runtime::timeout(limit, requests.recv());
  auto got = co_await std::move(waiting);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

struct Harness {
  std::shared_ptr<std::atomic<std::int64_t>> now_ms =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::shared_ptr<KeyClient> client;
  std::optional<Requests> requests;
  // Last, so that it goes first: no task outlives what it uses.
  std::shared_ptr<runtime::Runtime> rt = runtime::testing::make_runtime();

  explicit Harness(std::chrono::milliseconds limit = 5s)
      : client(std::make_shared<KeyClient>(
            [now = now_ms, start = start] { return start + std::chrono::milliseconds(*now); },
            limit)) {
    rebind();
  }

  // A new queue, as a new session brings; the old one is closed.
  void rebind() {
    if (requests) requests->close();
    auto [tx, rx] = runtime::bounded_channel<WorkerToServer>(64);
    client->bind_outbound(tx);
    requests.emplace(std::move(rx));
  }

  void at(std::chrono::milliseconds t) { now_ms->store(t.count()); }

  Warming warm(std::vector<std::string> providers) {
    return runtime::spawn(*rt, client->pre_warm(std::move(providers)));
  }

  std::optional<WorkerToServer> next_frame(std::chrono::milliseconds limit) {
    return runtime::testing::value_of(*rt, receive_within(*requests, limit));
  }

  KeyRequestFrame next_request() {
    auto frame = next_frame(2s);
    if (!frame) throw std::runtime_error("no KeyRequest within 2 s");
    if (!std::holds_alternative<KeyRequestFrame>(*frame))
      throw std::runtime_error("not a KeyRequest: index " + std::to_string(frame->index()));
    return std::get<KeyRequestFrame>(std::move(*frame));
  }

  void answer(const KeyRequestFrame& request, std::optional<std::string> key,
              std::optional<std::uint64_t> ttl_secs, std::uint64_t version) {
    client->on_key_response(
        KeyResponseFrame{3, request.request_id, std::move(key), ttl_secs, version});
  }

  std::optional<std::string> resolve(std::string_view provider) {
    return client->resolve(provider, std::nullopt);
  }
};

void expect_done(const Warming& warming) {
  auto ended = runtime::testing::finish(warming);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended) << ended->error().message();
}

TEST(KeyClient, RequestsOnlyWhatIsNotCachedFresh) {
  Harness h;
  auto first = h.warm({"p1"});
  auto request = h.next_request();
  EXPECT_EQ(request.envelope_version, 3u);
  EXPECT_EQ(request.provider, "p1");
  h.answer(request, "k1", std::nullopt, 1);
  expect_done(first);

  // A key without a lifetime stays fresh however late it is.
  h.at(100'000h);
  auto second = h.warm({"p1", "p2"});
  auto asked = h.next_request();
  EXPECT_EQ(asked.provider, "p2");
  EXPECT_NE(asked.request_id, request.request_id);
  h.answer(asked, "k2", std::nullopt, 1);
  expect_done(second);
  EXPECT_FALSE(h.next_frame(50ms));
  EXPECT_EQ(h.resolve("p1"), "k1");
  EXPECT_EQ(h.resolve("p2"), "k2");
  EXPECT_EQ(h.resolve("p3"), std::nullopt);
}

TEST(KeyClient, LifetimeEndsFreshnessAndBringsARequestAgain) {
  Harness h;
  auto warming = h.warm({"ttl"});
  h.answer(h.next_request(), "k-old", 60, 1);
  expect_done(warming);
  const std::pair<std::chrono::milliseconds, std::optional<std::string>> rows[] = {
      {0ms, "k-old"},
      {59s, "k-old"},
      {59'999ms, "k-old"},
      {60s, std::nullopt},
      {61s, std::nullopt}};
  for (const auto& [t, key] : rows) {
    h.at(t);
    EXPECT_EQ(h.resolve("ttl"), key) << t.count();
  }
  auto again = h.warm({"ttl"});
  h.answer(h.next_request(), "k-new", 0, 2);
  expect_done(again);
  // A lifetime of 0 is over as it starts.
  EXPECT_EQ(h.resolve("ttl"), std::nullopt);
  auto third = h.warm({"ttl"});
  h.answer(h.next_request(), "k-far", std::numeric_limits<std::uint64_t>::max(), 3);
  expect_done(third);
  h.at(100'000h);
  EXPECT_EQ(h.resolve("ttl"), "k-far");
}

TEST(KeyClient, AnOlderVersionNeverReplacesTheCachedOne) {
  Harness h;
  // The same provider asked for twice at once; the older answer comes last.
  auto a = h.warm({"v"});
  auto b = h.warm({"v"});
  auto ra = h.next_request();
  auto rb = h.next_request();
  h.answer(ra, "k5", 60, 5);
  h.answer(rb, "k3", 60, 3);
  expect_done(a);
  expect_done(b);
  EXPECT_EQ(h.resolve("v"), "k5");

  // Expired, and still not replaced by version 3: it stays until a version as high comes.
  h.at(60s);
  auto c = h.warm({"v"});
  h.answer(h.next_request(), "k3", 60, 3);
  expect_done(c);
  EXPECT_EQ(h.resolve("v"), std::nullopt);

  // Version 5 again replaces it, with a new fetch time and lifetime.
  auto d = h.warm({"v"});
  h.answer(h.next_request(), "k5-again", 60, 5);
  expect_done(d);
  h.at(119s);
  EXPECT_EQ(h.resolve("v"), "k5-again");
  h.at(120s);
  EXPECT_EQ(h.resolve("v"), std::nullopt);

  // An answer without a key wakes the pre-warm at once and changes nothing.
  const auto asked = std::chrono::steady_clock::now();
  auto e = h.warm({"v"});
  h.answer(h.next_request(), std::nullopt, std::nullopt, 9);
  expect_done(e);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
  EXPECT_EQ(h.resolve("v"), std::nullopt);
}

TEST(KeyClient, AnUnansweredRequestIsLoggedAndItsLateAnswerDropped) {
  llm::testing::EventCapture events("trace");
  Harness h(100ms);
  auto warming = h.warm({"slow", "quick"});
  auto slow = h.next_request();
  EXPECT_EQ(slow.provider, "slow");
  // After a time-out the next provider is still asked.
  auto quick = h.next_request();
  EXPECT_EQ(quick.provider, "quick");
  h.answer(quick, "sk-quick-secret", std::nullopt, 1);
  expect_done(warming);
  h.answer(slow, "sk-late-secret", std::nullopt, 1);
  // An answer given twice.
  h.answer(quick, "sk-twice-secret", std::nullopt, 2);
  EXPECT_EQ(h.resolve("slow"), std::nullopt);
  EXPECT_EQ(h.resolve("quick"), "sk-quick-secret");
  const std::string target = "DEBUG vornek_controlplane::client::key_client ";
  std::vector<std::string> logged;
  for (auto& line : events.take()) {
    for (const char* secret : {"sk-quick", "sk-late", "sk-twice"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    if (line.starts_with(target)) logged.push_back(std::move(line));
  }
  const std::vector<std::string> expected = {
      target + "pre_warm: no key response (timeout or dropped); leaving uncached provider=\"slow\"",
      target + "on_key_response with no pending request (late/duplicate); dropping request_id=\"" +
          slow.request_id.to_string() + "\"",
      target + "on_key_response with no pending request (late/duplicate); dropping request_id=\"" +
          quick.request_id.to_string() + "\"",
  };
  EXPECT_EQ(logged, expected);
}

TEST(KeyClient, PreWarmFailsWithoutAnOpenQueue) {
  Harness h;
  KeyClient unbound;
  auto never = runtime::testing::value_of(*h.rt, unbound.pre_warm({"p"}));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(),
            "gRPC transport error: key client has no bound session outbound (not connected)");

  // The session that bound it has ended: no provider is asked, the cached one is still served.
  auto warming = h.warm({"kept"});
  h.answer(h.next_request(), "k", std::nullopt, 1);
  expect_done(warming);
  h.requests->close();
  auto closed = runtime::testing::value_of(*h.rt, h.client->pre_warm({"kept", "a", "b"}));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(),
            "gRPC transport error: worker outbound closed before KeyRequest");
  EXPECT_EQ(h.resolve("kept"), "k");

  // A new session's queue takes the requests from then on.
  h.rebind();
  auto rebound = h.warm({"a"});
  h.answer(h.next_request(), "ka", std::nullopt, 1);
  expect_done(rebound);
  EXPECT_EQ(h.resolve("a"), "ka");
}

// Pre-warms of several assignments at once, answered out of order: each answer goes to the
// provider its own request named.
TEST(KeyClient, ConcurrentPreWarmsGetTheirOwnAnswers) {
  Harness h;
  constexpr int kTasks = 6;
  std::vector<Warming> tasks;
  for (int t = 0; t < kTasks; ++t) tasks.push_back(h.warm({"c" + std::to_string(t), "shared"}));
  std::vector<KeyRequestFrame> asked;
  // Each task asks for its own provider, then for "shared" unless an answer came first.
  for (int i = 0; i < kTasks; ++i) asked.push_back(h.next_request());
  for (auto it = asked.rbegin(); it != asked.rend(); ++it)
    h.answer(*it, "key-" + it->provider, std::nullopt, 1);
  auto all_done = [&] {
    for (const auto& task : tasks)
      if (!task.is_finished()) return false;
    return true;
  };
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!all_done() && std::chrono::steady_clock::now() < give_up) {
    auto more = h.next_frame(20ms);
    if (!more) continue;
    auto& request = std::get<KeyRequestFrame>(*more);
    EXPECT_EQ(request.provider, "shared");
    h.answer(request, "key-shared", std::nullopt, 1);
  }
  for (const auto& task : tasks) expect_done(task);
  for (int t = 0; t < kTasks; ++t)
    EXPECT_EQ(h.resolve("c" + std::to_string(t)), "key-c" + std::to_string(t));
  EXPECT_EQ(h.resolve("shared"), "key-shared");
}

TEST(StaticKeyResolver, AnswersTheExactNameOnly) {
  std::map<std::string, common::SecretString> keys;
  keys.emplace("openai", common::SecretString("sk-configured"));
  StaticKeyResolver resolver(keys);
  const std::pair<const char*, std::optional<std::string>> rows[] = {{"openai", "sk-configured"},
                                                                     {"OpenAI", std::nullopt},
                                                                     {"openai ", std::nullopt},
                                                                     {"", std::nullopt}};
  for (const auto& [provider, key] : rows)
    EXPECT_EQ(resolver.resolve(provider, "anywhere"), key) << provider;
}

}  // namespace

}  // namespace controlplane_key_client_test
