// The fal provider against test/fakes/fal.js over real HTTP on 127.0.0.1: queue jobs from
// submission to result, the failures of each exchange, the media operations' inputs and the
// reading of their outputs, queued completions and embeddings. Jobs poll every 10 ms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "../../fake_vendor/fake_vendor.hpp"
#include "../../runtime/async_support.hpp"
#include "../event_capture.hpp"
#include "llm/llm_error.hpp"
#include "llm/providers/fal.hpp"
#include "llm/providers/fal_queue.hpp"

namespace fal_queue_fake_test {

namespace {

using namespace vornek::llm;
using vornek::codec::JsonValue;
using vornek::llm::testing::EventCapture;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
using vornek::testing::FakeRequest;
using vornek::testing::FakeVendor;

// provider_for passes this as the provider's poll interval and the poll-limit test hands it
// straight to poll_until_done. The lower bound of 20 ms on queue time in the first test is two of
// these intervals, so the two change together.
constexpr std::chrono::milliseconds kPoll{10};

// The fal fake: jobs scripted by model, requests recorded.
class FakeFal {
 public:
  // Runs the fal script in the fake server, unlike a FakeVendor built without arguments, which
  // knows no queue jobs.
  FakeFal() : server_(VORNEK_FAKE_FAL_SCRIPT) {}

  std::string base_url() const { return server_.base_url(); }
  // Turns the script itself into the command by adding op and model, so a caller's keys of those
  // names are overwritten. Submissions for this model then follow the script: its statuses, its
  // result, or a raw reply put in place of an exchange.
  void job(const std::string& model, JsonValue script = JsonValue::object()) {
    script["op"] = "job";
    script["model"] = model;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // A refused command is recorded as a failure but does not stop the test.
    EXPECT_EQ(server_.command(script), (JsonValue{{"ok", true}}));
  }
  // Fixes one answer for a method and path, for calls that do not go through a queue job, such as
  // direct chat and streaming.
  void reply(const std::string& method, const std::string& path, JsonValue reply) {
    reply["op"] = "reply";
    reply["method"] = method;
    reply["path"] = path;
    EXPECT_EQ(server_.command(reply), (JsonValue{{"ok", true}}));
  }
  // Reading does not clear the log: a later call returns the earlier requests too, which is why
  // tests skip a known number of entries to see only the new ones.
  std::vector<JsonValue> requests() {
    return server_.command({{"op", "requests"}}).at("requests").get<std::vector<JsonValue>>();
  }
  //! "METHOD target" of every request, in order.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const JsonValue& r : requests())
      out.push_back(r.at("method").get<std::string>() + " " + r.at("target").get<std::string>());
    return out;
  }

 private:
  FakeVendor server_;
};

std::string authorization_of(const JsonValue& request) {
  for (const JsonValue& pair : request.at("headers"))
    if (pair[0] == "authorization" || pair[0] == "Authorization") return pair[1];
  return "<none>";
}

// Builds a provider whose traffic can only go to the fake. The key defaults to "k", which is where
// the "Key k" expected in the header checks comes from; the URLs and the poll interval are set
// last and replace whatever the caller put there.
std::shared_ptr<FalProvider> provider_for(const FakeFal& fake, FalOptions options = {}) {
  if (!options.api_key) options.api_key = "k";
  options.base_url = fake.base_url();
  // The direct base must point at the fake as well, since chat and streaming without a queue job
  // use it rather than base_url.
  options.direct_base_url = fake.base_url();
  options.poll_interval = kPoll;
  auto made = FalProvider::create(std::move(options));
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns one. The error text is only evaluated when the check fails.
  EXPECT_TRUE(made) << made.error().message();
  return *made;
}

// Assembles by hand what the free queue functions take, so a test can call them without a
// submission. The provider made here serves only to supply an HTTP client.
FalQueueAccess access_for(const FakeFal& fake) {
  return FalQueueAccess{vornek::common::SecretString("k"), fake.base_url(),
                        provider_for(fake)->http_client()};
}

ComputeRequest compute(std::string model, JsonValue input = {{"prompt", "p"}}) {
  ComputeRequest request;
  request.model = std::move(model);
  request.input = std::move(input);
  return request;
}

// ---------------------------------------------------------------------------------------------
// Queue jobs

TEST(FakeVendorFalQueue, RunFollowsTheReplyUrlsAndResultUsesBuiltOnes) {
  FakeFal fake;
  // Both reply URLs lie under the fake's own base and carry "?via=reply". URLs the provider builds
  // itself lack that query, so the request log shows which kind was followed.
  const std::string own = fake.base_url() + "/fal-ai/test/ok/requests/rid-1";
  // The statuses are handed out one per poll. When the list is spent its last entry keeps being
  // served, so the job still reads as COMPLETED when its handle is used again below.
  fake.job("fal-ai/test/ok", {{"request_id", "rid-1"},
                              {"status_url", own + "/status?via=reply"},
                              {"response_url", own + "?via=reply"},
                              {"statuses", {"IN_QUEUE", "IN_PROGRESS", "IN_PROGRESS", "COMPLETED"}},
                              {"result", {{"answer", 42}}}});
  auto provider = provider_for(fake);
  auto runtime = make_runtime();
  auto result = value_of(*runtime, provider->run(compute("fal-ai/test/ok")));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->output.get(), (JsonValue{{"answer", 42}}));
  // Fields the final status reply lacks appear as null instead of being left out. The response_url
  // given at submission does not show up here either.
  EXPECT_EQ(result->metadata.get(),
            JsonValue::parse(R"({"status": "COMPLETED", "error": null, "metrics": null,
                                                         "queue_position": null, "response_url": null})"));
  // Stops the test before the dereferences below. IN_PROGRESS is the second scripted status, so
  // two full intervals of queue time also imply a wait before the first poll.
  ASSERT_TRUE(result->timing.total_ms && result->timing.queue_ms && result->timing.execution_ms);
  // Queued for two intervals at least before the first IN_PROGRESS was seen.
  EXPECT_GE(*result->timing.queue_ms, 20u);
  // The replies carry no inference time, so execution is what remains of the total: with 55 ms in
  // total and 22 ms queued it would be 33 ms.
  EXPECT_EQ(*result->timing.execution_ms, *result->timing.total_ms - *result->timing.queue_ms);
  EXPECT_EQ(result->job.id, "rid-1");
  EXPECT_EQ(result->job.provider, "fal");
  EXPECT_EQ(result->job.model, "fal-ai/test/ok");
  // One submission, one poll for each of the four statuses and one result fetch make six requests.
  // The slice taken further down relies on that count.
  EXPECT_EQ(fake.lines(), (std::vector<std::string>{
                              "POST /fal-ai/test/ok",
                              "GET /fal-ai/test/ok/requests/rid-1/status?via=reply",
                              "GET /fal-ai/test/ok/requests/rid-1/status?via=reply",
                              "GET /fal-ai/test/ok/requests/rid-1/status?via=reply",
                              "GET /fal-ai/test/ok/requests/rid-1/status?via=reply",
                              "GET /fal-ai/test/ok/requests/rid-1?via=reply",
                          }));
  // The key has to go with the polls and the result fetch too, not just with the submission.
  for (const JsonValue& request : fake.requests()) EXPECT_EQ(authorization_of(request), "Key k");
  EXPECT_EQ(JsonValue::parse(fake.requests()[0].at("body").get<std::string>()),
            (JsonValue{{"prompt", "p"}}));

  // The same job's result from its handle alone: built URLs.
  auto again = value_of(*runtime, provider->result(result->job));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->job, result->job);
  const auto lines = fake.lines();
  // Skips the six requests of the run above and leaves those made by result().
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
            (std::vector<std::string>{"GET /fal-ai/test/ok/requests/rid-1/status",
                                      "GET /fal-ai/test/ok/requests/rid-1"}));
}

TEST(FakeVendorFalQueue, TimingFromInferenceTimeAndMetadata) {
  struct Row {
    JsonValue final_status;
    std::optional<std::uint64_t> execution_ms;
    JsonValue metrics;
  };
  // Inference time is given in seconds and reported in milliseconds: 1.5 becomes 1500. A negative
  // value such as -2 becomes 0 rather than wrapping round in the unsigned field. With empty
  // metrics no execution time is reported, yet the metadata still gets an inference_time key
  // holding null.
  const Row rows[] = {
      {{{"status", "COMPLETED"}, {"metrics", {{"inference_time", 1.5}}}, {"queue_position", 0}},
       1500,
       {{"inference_time", 1.5}}},
      {{{"status", "COMPLETED"}, {"metrics", {{"inference_time", -2}}}},
       0,
       {{"inference_time", -2}}},
      {{{"status", "COMPLETED"}, {"metrics", JsonValue::object()}},
       std::nullopt,
       {{"inference_time", nullptr}}},
  };
  for (const Row& row : rows) {
    FakeFal fake;
    fake.job("m", {{"statuses", JsonValue::array({row.final_status})}});
    auto runtime = make_runtime();
    auto result = value_of(*runtime, provider_for(fake)->run(compute("m")));
    ASSERT_TRUE(result) << result.error().message();
    // The first status seen is already COMPLETED, so no start of work was observed and the queue
    // time stays unset rather than becoming 0.
    EXPECT_FALSE(result->timing.queue_ms);
    EXPECT_EQ(result->timing.execution_ms, row.execution_ms);
    EXPECT_EQ(result->metadata.get()["metrics"], row.metrics);
    // A row without queue_position expects null, which is what the default-constructed JsonValue
    // stands for.
    EXPECT_EQ(result->metadata.get()["queue_position"],
              row.final_status.value("queue_position", JsonValue()));
  }
}

TEST(FakeVendorFalQueue, StatusMapsTheQueueStates) {
  struct Row {
    JsonValue status;
    std::string expected;
  };
  // A plain string is a state and an object is a whole status reply. A COMPLETED reply with an
  // error field counts as failed even when the error is empty. State names are matched by exact
  // case, and one that is not recognised, CANCELLED included, is reported as queued so that a
  // caller goes on polling.
  const Row rows[] = {
      {"IN_QUEUE", "queued"},
      {"IN_PROGRESS", "running"},
      {"COMPLETED", "completed"},
      {{{"status", "COMPLETED"}, {"error", ""}}, "failed: "},
      {{{"status", "COMPLETED"}, {"error", "oom"}}, "failed: oom"},
      {"CANCELLED", "queued"},
      {"in_progress", "queued"},
  };
  for (const Row& row : rows) {
    FakeFal fake;
    fake.job("m", {{"statuses", JsonValue::array({row.status})}});
    // Made before the call so that warnings raised during it are caught; take() hands them over
    // afterwards.
    EventCapture capture("warn");
    auto runtime = make_runtime();
    // A handle written by hand is enough: status() needs no earlier submission in the same process
    // and makes a single GET.
    JobHandle handle{.id = "r", .provider = "fal", .model = "m"};
    auto status = value_of(*runtime, provider_for(fake)->status(handle));
    ASSERT_TRUE(status) << status.error().message();
    std::string got;
    switch (status->kind()) {
      case JobStatus::Kind::Queued:
        got = "queued";
        break;
      case JobStatus::Kind::Running:
        got = "running";
        break;
      case JobStatus::Kind::Completed:
        got = "completed";
        break;
      case JobStatus::Kind::Failed:
        got = "failed: " + std::get<JobFailed>(*status).message;
        break;
      // No row expects this outcome. The branch makes a wrong mapping to it show up as "cancelled"
      // in the comparison.
      case JobStatus::Kind::Cancelled:
        got = "cancelled";
        break;
    }
    EXPECT_EQ(got, row.expected) << row.status.dump();
    EXPECT_EQ(fake.lines(), (std::vector<std::string>{"GET /m/requests/r/status"}));
    const auto warnings = capture.take();
    // True for states read as queued without being IN_QUEUE. "CANCELLED" and "in_progress" must
    // each log one warning, the known states none.
    const bool odd = row.expected == "queued" && row.status != "IN_QUEUE";
    EXPECT_EQ(warnings.size(), odd ? 1u : 0u);
  }
}

TEST(FakeVendorFalQueue, FailuresOfEachExchange) {
  struct Row {
    std::string name;
    JsonValue script;
    std::string message;  // the display text, or its start when it ends in "…"
    LlmError::Kind kind;
  };
  // Each script breaks one exchange and leaves the others working, so the error can only stem from
  // that one. The body "nope" of the 401 does not appear in the message. A retry-after of 2.5
  // seconds must survive as 2500 ms, without being cut to whole seconds.
  const Row rows[] = {
      {"job failed with an empty error",
       JsonValue::parse(R"({"statuses": [{"status": "COMPLETED", "error": ""}]})"),
       "compute error: job failed: ", LlmError::Kind::Compute},
      {"submission 401", JsonValue::parse(R"({"submit_reply": {"status": 401, "body": "nope"}})"),
       "authentication failed: authentication failed", LlmError::Kind::Auth},
      {"status 401", JsonValue::parse(R"({"statuses": [{"reply": {"status": 401}}]})"),
       "authentication failed: authentication failed", LlmError::Kind::Auth},
      {"submission 429",
       JsonValue::parse(
           R"({"submit_reply": {"status": 429, "headers": [["retry-after", "2.5"]]}})"),
       "rate limited…", LlmError::Kind::RateLimited},
      {"status 500",
       JsonValue::parse(
           R"({"statuses": [{"reply": {"status": 500, "json": {"detail": "down"}}}]})"),
       "fal…", LlmError::Kind::ProviderHttp},
      {"result not JSON",
       JsonValue::parse(R"({"result_reply": {"status": 200, "body": "{\"a\": 1} trailing"}})"),
       "serialization error: …", LlmError::Kind::Serialization},
      {"submission without request_id",
       JsonValue::parse(R"({"submit_reply": {"status": 200, "json": {"status_url": "x"}}})"),
       "serialization error: missing field `request_id`…", LlmError::Kind::Serialization},
  };
  for (const Row& row : rows) {
    FakeFal fake;
    fake.job("m", row.script);
    auto runtime = make_runtime();
    // run() covers submission, polling and result fetch, so one call reaches whichever exchange
    // the row breaks.
    auto result = value_of(*runtime, provider_for(fake)->run(compute("m")));
    ASSERT_FALSE(result) << row.name;
    const std::string message = result.error().message();
    EXPECT_EQ(result.error().kind(), row.kind) << row.name << ": " << message;
    if (row.message.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, hence the 3: "fal…" is six bytes long and leaves
      // the prefix "fal".
      EXPECT_TRUE(message.starts_with(row.message.substr(0, row.message.size() - 3))) << message;
    } else {
      EXPECT_EQ(message, row.message) << row.name;
    }
    if (row.kind == LlmError::Kind::RateLimited) {
      EXPECT_EQ(result.error().retry_after_ms(), 2500u);
    }
    if (row.kind == LlmError::Kind::ProviderHttp) {
      // get() yields a null pointer when the error is of another kind, so the check below has to
      // come before the details are read.
      const auto* http = result.error().get<LlmError::ProviderHttp>();
      ASSERT_NE(http, nullptr);
      EXPECT_EQ(http->details->status, 500);
      // This row names no request_id, so the fake makes one up that starts with "req-"; only that
      // much of the id can be checked. Together with the ending below it shows that the error
      // names the poll URL, not the submission.
      EXPECT_TRUE(http->details->endpoint.starts_with(fake.base_url() + "/m/requests/req-"))
          << http->details->endpoint;
      EXPECT_TRUE(http->details->endpoint.ends_with("/status")) << http->details->endpoint;
    }
    if (row.name == "result not JSON") {
      // The body starts with a complete JSON object followed by more text. It must be refused as a
      // whole, and the message must say where parsing stopped.
      EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
    }
  }
}

TEST(FakeVendorFalQueue, PollLimitEndsWithTheTimeoutMessage) {
  struct Row {
    JsonValue statuses;
    std::uint32_t max_polls;
    std::string last_seen;
    std::size_t warnings;
  };
  // The last status is quoted as it was received, lower case included. The unrecognised "in_queue"
  // warns on each of its three polls. A limit of 0 ends at once without a request, so there is no
  // status to name.
  const Row rows[] = {
      {JsonValue::array({"IN_QUEUE"}), 3, "IN_QUEUE", 0},
      {JsonValue::array({"in_queue"}), 3, "in_queue", 3},
      {JsonValue::array({"IN_QUEUE"}), 0, "<none received>", 0},
  };
  for (const Row& row : rows) {
    FakeFal fake;
    fake.job("m", {{"request_id", "r"}, {"statuses", row.statuses}});
    EventCapture capture("warn");
    auto runtime = make_runtime();
    // Calls the polling function directly, with a small limit and no submission before it. With
    // nothing passed for the two optional arguments, the status URL is built from model and
    // request id.
    auto outcome = value_of(*runtime, fal::poll_until_done(access_for(fake), "m", "r", std::nullopt,
                                                           std::nullopt, kPoll, row.max_polls));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), LlmError::Kind::Provider);
    const std::string message = outcome.error().message();
    // The elapsed milliseconds between head and tail differ from run to run, so the message is
    // matched from both ends.
    const std::string head =
        "fal error: poll timeout after " + std::to_string(row.max_polls) + " iterations (";
    const std::string tail =
        "ms), last seen status: " + row.last_seen + ", model: m, request_id: r";
    EXPECT_TRUE(message.starts_with(head)) << message;
    EXPECT_TRUE(message.ends_with(tail)) << message;
    // This constructor repeats the line max_polls times, which gives an empty list for the limit
    // of 0.
    EXPECT_EQ(fake.lines(), std::vector<std::string>(row.max_polls, "GET /m/requests/r/status"));
    EXPECT_EQ(capture.take().size(), row.warnings);
  }
}

TEST(FakeVendorFalQueue, CancelOutcomes) {
  struct Row {
    int status;
    bool ok;
  };
  // Beside 200 and 202, a 400 also counts as a successful cancel; the other codes come back as
  // errors.
  const Row rows[] = {{200, true},  {202, true},  {400, true},
                      {401, false}, {429, false}, {404, false}};
  for (const Row& row : rows) {
    FakeFal fake;
    fake.job("fal-ai/x", {{"cancel_status", row.status}});
    auto runtime = make_runtime();
    JobHandle handle{.id = "r", .provider = "fal", .model = "fal-ai/x"};
    auto cancelled = value_of(*runtime, provider_for(fake)->cancel(handle));
    EXPECT_EQ(cancelled.has_value(), row.ok) << row.status;
    if (!row.ok) {
      // Here 401 and 429 stay plain HTTP errors with their endpoint, while the same codes on a
      // submission become Auth and RateLimited.
      EXPECT_EQ(cancelled.error().kind(), LlmError::Kind::ProviderHttp) << row.status;
      EXPECT_EQ(cancelled.error().get<LlmError::ProviderHttp>()->details->endpoint,
                fake.base_url() + "/fal-ai/x/requests/r/cancel");
    }
    EXPECT_EQ(fake.lines(), (std::vector<std::string>{"PUT /fal-ai/x/requests/r/cancel"}));
    EXPECT_EQ(authorization_of(fake.requests()[0]), "Key k");
  }
}

// ---------------------------------------------------------------------------------------------
// What the key may reach, and what reaches fal

TEST(FakeVendorFalMends, ReplyUrlsOutsideTheQueueBaseAreNotSentTheKey) {
  FakeFal fake;
  FakeVendor elsewhere;  // another loopback port, answering nothing it was not told to
  fake.job("m", {{"request_id", "r"},
                 {"status_url", elsewhere.base_url() + "/m/requests/r/status"},
                 {"response_url", "http://user:pw@" + fake.base_url().substr(7) + "/m/requests/r"},
                 {"statuses", {"IN_QUEUE", "COMPLETED"}}});
  EventCapture capture("warn");
  auto runtime = make_runtime();
  auto result = value_of(*runtime, provider_for(fake)->run(compute("m")));
  ASSERT_TRUE(result) << result.error().message();
  // The run succeeds either way as far as its result shows, so the log of the other server is what
  // proves that no request, and with it no key, went there.
  EXPECT_TRUE(elsewhere.requests().empty());
  // After rejecting the reply URLs the provider falls back to the ones it builds, so the job still
  // finishes.
  EXPECT_EQ(fake.lines(),
            (std::vector<std::string>{"POST /m", "GET /m/requests/r/status",
                                      "GET /m/requests/r/status", "GET /m/requests/r"}));
  // Each rejected URL is reported once, although the status is polled twice.
  EXPECT_EQ(
      capture.take(),
      (std::vector<std::string>{
          "WARN vornek_llm::providers::fal fal: ignoring status_url outside the queue base URL "
          "model=\"m\" request_id=\"r\"",
          "WARN vornek_llm::providers::fal fal: ignoring response_url outside the queue base URL "
          "model=\"m\" request_id=\"r\""}));
}

TEST(FakeVendorFalMends, WebhookKeepsItsOwnQueryInOneParameter) {
  struct Row {
    std::string webhook;
    std::string target;
  };
  // The "&" of the callback must become %26. Sent raw, "b=2" would end the fal_webhook value and
  // be read as a second parameter of the submission. The "?", "=" and "/" may stand in a query
  // value and are left alone.
  const Row rows[] = {
      {"https://h/cb?a=1&b=2", "POST /m?fal_webhook=https://h/cb?a=1%26b=2"},
      {"https://h/cb/plain", "POST /m?fal_webhook=https://h/cb/plain"},
  };
  for (const Row& row : rows) {
    FakeFal fake;
    fake.job("m", {{"request_id", "r"}});
    ComputeRequest request = compute("m");
    request.webhook = row.webhook;
    auto runtime = make_runtime();
    // submit() returns once the job is accepted, so the log holds the POST and no polls.
    auto handle = value_of(*runtime, provider_for(fake)->submit(std::move(request)));
    ASSERT_TRUE(handle) << handle.error().message();
    EXPECT_EQ(handle->id, "r");
    EXPECT_EQ(fake.lines(), (std::vector<std::string>{row.target}));
  }
}

TEST(FakeVendorFalMends, AJobIdIsOneEncodedPathSegment) {
  struct Row {
    std::string id;
    std::string encoded;
  };
  // A slash in an id becomes %2F, and "?" and "#" are encoded too, so the id cannot add segments
  // or start a query or fragment. Dots normally stay, as in "plain-id_1.2~", but an id of just
  // ".." has them encoded, since a raw ".." segment means the parent path when a URL is
  // normalised.
  const Row rows[] = {
      {"../../other/x", "..%2F..%2Fother%2Fx"},
      {"..", "%2E%2E"},
      {"r?a=1#f", "r%3Fa%3D1%23f"},
      {"plain-id_1.2~", "plain-id_1.2~"},
  };
  for (const Row& row : rows) {
    FakeFal fake;
    fake.job("m", {{"cancel_status", 200}});
    auto runtime = make_runtime();
    auto provider = provider_for(fake);
    JobHandle handle{.id = row.id, .provider = "fal", .model = "m"};
    (void)value_of(*runtime, provider->status(handle));
    (void)value_of(*runtime, provider->cancel(handle));
    // The outcomes of the two calls are dropped; what counts is the path each of them requested.
    const std::vector<std::string> lines = fake.lines();
    ASSERT_EQ(lines.size(), 2u) << row.id;
    EXPECT_EQ(lines[0], "GET /m/requests/" + row.encoded + "/status");
    EXPECT_EQ(lines[1], "PUT /m/requests/" + row.encoded + "/cancel");
  }
}

TEST(FakeVendorFalMends, AModelThatLeavesItsOwnPathSendsNothing) {
  // Unlike a job id, a model may contain slashes and so cannot be encoded as one segment. It is
  // refused instead when it holds "?" or "#", or when a segment anywhere in it is exactly "." or
  // "..".
  const std::string refused[] = {"..",       "a/../b",   "./m",  "m/.", "m?x=1",
                                 "m#frag",   "fal-ai/..", "a/./b"};
  for (const std::string& model : refused) {
    FakeFal fake;
    auto runtime = make_runtime();
    auto provider = provider_for(fake);
    JobHandle handle{.id = "r", .provider = "fal", .model = model};
    std::vector<LlmError> errors;
    // The model enters the URL in all four calls, so each has to make the check itself; a handle
    // can be written by hand without passing through submit().
    auto submitted = value_of(*runtime, provider->submit(compute(model)));
    auto status = value_of(*runtime, provider->status(handle));
    auto result = value_of(*runtime, provider->result(handle));
    auto cancelled = value_of(*runtime, provider->cancel(handle));
    // These must be fatal, because the loop below reads error() of each outcome, which is only
    // valid when there is no value.
    ASSERT_FALSE(submitted) << model;
    ASSERT_FALSE(status) << model;
    ASSERT_FALSE(result) << model;
    ASSERT_FALSE(cancelled) << model;
    for (const LlmError* error :
         {&submitted.error(), &status.error(), &result.error(), &cancelled.error()}) {
      EXPECT_EQ(error->kind(), LlmError::Kind::InvalidInput) << model;
      EXPECT_EQ(error->message(),
                "invalid input: fal model `" + model +
                    "` may hold neither \"?\", \"#\" nor a \".\" or \"..\" segment");
    }
    // The refusal comes before any traffic, so not even a malformed request reaches the server.
    EXPECT_TRUE(fake.requests().empty()) << model;
  }
  // Dots inside a segment are names like any other.
  FakeFal fake;
  // "v1.5" and "..x" contain dots without being dot segments, so the path goes out unchanged.
  fake.job("fal-ai/v1.5/..x", {{"request_id", "r"}});
  auto runtime = make_runtime();
  auto handle = value_of(*runtime, provider_for(fake)->submit(compute("fal-ai/v1.5/..x")));
  ASSERT_TRUE(handle) << handle.error().message();
  EXPECT_EQ(fake.lines(), (std::vector<std::string>{"POST /fal-ai/v1.5/..x"}));
}

// ---------------------------------------------------------------------------------------------
// Media operations

TEST(FakeVendorFalMedia, InputsOfEveryOperation) {
  struct Row {
    std::string name;
    // The operations return different result types, so each row wraps its call into one that
    // yields just success or failure and can be stored in the same table.
    std::function<vornek::runtime::Awaitable<bool>(FalProvider&)> call;
    std::string endpoint;
    JsonValue input;
    JsonValue result;
  };
  // A coroutine that captures nothing and takes the awaitable by value, so the awaitable lives in
  // the coroutine's own frame while it is suspended.
  auto ok = [](auto awaitable) -> vornek::runtime::Awaitable<bool> {
    auto outcome = co_await std::move(awaitable);
    // ASSERT would expand to a plain return, which a coroutine may not contain, so the failure is
    // recorded here and the outcome returned.
    if (!outcome) ADD_FAILURE() << outcome.error().message();
    co_return outcome.has_value();
  };
  // These are the smallest outputs the readers accept. The rows check what is sent, but the call
  // has to get through reading the result as well.
  const JsonValue audio = {{"audio_url", "https://a"}};
  const JsonValue image = {{"image", {{"url", "https://i"}}}};
  const JsonValue video = {{"video", {{"url", "https://v"}}}};
  const std::vector<Row> rows = {
      {"transcribe plain",
       [&](FalProvider& p) { return ok(p.transcribe(TranscriptionRequest{.audio_url = "u"})); },
       "fal-ai/whisper",
       {{"audio_url", "u"}},
       {{"text", ""}}},
      {"transcribe all",
       [&](FalProvider& p) {
         // Keys from parameters are added beside the typed fields, at the top level of the input.
         return ok(
             p.transcribe(TranscriptionRequest{.audio_url = "u",
                                               .language = "de",
                                               .diarize = true,
                                               .parameters = JsonValue{{"task", "translate"}}}));
       },
       "fal-ai/whisper",
       {{"audio_url", "u"}, {"language", "de"}, {"diarize", true}, {"task", "translate"}},
       {{"text", ""}}},
      {"speech",
       [&](FalProvider& p) {
         // A float is widened to double before it is written, so 1.1f shows up as
         // 1.100000023841858 and not as 1.1.
         return ok(p.text_to_speech(SpeechRequest{
             .text = "t", .voice = "v", .voice_url = "vu", .language = "en", .speed = 1.1f}));
       },
       "fal-ai/kokoro",
       {{"text", "t"},
        {"voice", "v"},
        {"voice_url", "vu"},
        {"language", "en"},
        {"speed", 1.100000023841858}},
       audio},
      {"speech speed NaN",
       [&](FalProvider& p) {
         // JSON has no NaN. The speed key is still sent, with null as its value.
         return ok(p.text_to_speech(SpeechRequest{.text = "t", .speed = std::nanf("")}));
       },
       "fal-ai/kokoro",
       {{"text", "t"}, {"speed", nullptr}},
       audio},
      {"music",
       [&](FalProvider& p) {
         // The music duration goes out as a number with its fraction, unlike the video duration
         // further down, which is a string of whole seconds.
         return ok(p.generate_music(MusicRequest{.prompt = "p", .duration_seconds = 6.7f}));
       },
       "fal-ai/stable-audio",
       {{"prompt", "p"}, {"duration", 6.699999809265137}},
       audio},
      {"sfx on its own model",
       [&](FalProvider& p) {
         // A model in the request replaces the default endpoint, and the unset duration leaves no
         // key behind.
         return ok(p.generate_sfx(MusicRequest{.prompt = "boom", .model = "fal-ai/sfx"}));
       },
       "fal-ai/sfx",
       {{"prompt", "boom"}},
       audio},
      {"image, one side only",
       [&](FalProvider& p) {
         // A width without a height yields no image_size at all. Parameters are applied last and
         // win over the typed field, so num_images goes from 1 to 4.
         return ok(p.generate_image(ImageRequest{.prompt = "p",
                                                 .width = 1024,
                                                 .num_images = 1,
                                                 .parameters = JsonValue{{"num_images", 4}}}));
       },
       "fal-ai/flux/schnell",
       {{"prompt", "p"}, {"num_images", 4}},
       {{"images", JsonValue::array()}}},
      {"image, both sides",
       [&](FalProvider& p) {
         // With both sides given they travel as one nested object. Parameters that are not a JSON
         // object add nothing and cause no error.
         return ok(p.generate_image(ImageRequest{.prompt = "p",
                                                 .negative_prompt = "n",
                                                 .width = 1024,
                                                 .height = 768,
                                                 .parameters = JsonValue("ignored")}));
       },
       "fal-ai/flux/schnell",
       {{"prompt", "p"},
        {"negative_prompt", "n"},
        {"image_size", {{"width", 1024}, {"height", 768}}}},
       {{"images", JsonValue::array()}}},
      {"upscale",
       [&](FalProvider& p) {
         // nlohmann compares numbers by value, so this row would accept 2 as well as 2.0 in the
         // body.
         return ok(p.upscale_image(UpscaleRequest{.image_url = "i", .scale = 2}));
       },
       "fal-ai/esrgan",
       {{"image_url", "i"}, {"scale", 2.0}},
       image},
      {"upscale aura",
       [&](FalProvider& p) {
         return ok(p.upscale_image_aura(UpscaleRequest{.image_url = "i", .scale = 4}));
       },
       "fal-ai/aura-sr",
       {{"image_url", "i"}, {"scale", 4.0}},
       image},
      {"upscale clarity",
       [&](FalProvider& p) {
         return ok(p.upscale_image_clarity(UpscaleRequest{.image_url = "i", .scale = 2}));
       },
       "fal-ai/clarity-upscaler",
       {{"image_url", "i"}, {"scale", 2.0}},
       image},
      {"upscale creative keeps a request model",
       [&](FalProvider& p) {
         // The variants differ in their default endpoint, and a model set in the request takes
         // precedence over it.
         return ok(p.upscale_image_creative(
             UpscaleRequest{.image_url = "i", .scale = 2, .model = "mine/up"}));
       },
       "mine/up",
       {{"image_url", "i"}, {"scale", 2.0}},
       image},
      {"background",
       [&](FalProvider& p) {
         return ok(p.remove_background(BackgroundRemovalRequest{.image_url = "i"}));
       },
       "fal-ai/birefnet",
       {{"image_url", "i"}},
       image},
      {"text to video",
       [&](FalProvider& p) {
         // The duration is cut, not rounded: 6.7 becomes the string "6". The image URL and the
         // lone width do not reach the input of this operation.
         return ok(p.text_to_video(VideoRequest{.prompt = "p",
                                                .image_url = "unused",
                                                .duration_seconds = 6.7f,
                                                .negative_prompt = "n",
                                                .width = 5}));
       },
       "fal-ai/minimax/video-01",
       {{"prompt", "p"}, {"duration", "6"}, {"negative_prompt", "n"}},
       video},
      {"image to video",
       [&](FalProvider& p) {
         // A negative duration is raised to zero before it is written, so -3 is sent as "0".
         return ok(p.image_to_video(
             VideoRequest{.prompt = "p", .image_url = "i", .duration_seconds = -3}));
       },
       "fal-ai/kling-video/v2.1/pro/image-to-video",
       {{"prompt", "p"}, {"image_url", "i"}, {"duration", "0"}},
       video},
      {"3d",
       [&](FalProvider& p) {
         // The prompt key is sent even when no prompt was given, as an empty string, and the
         // format goes out under the name output_format.
         return ok(p.generate_3d(ThreeDRequest{.image_url = "i", .format = "glb"}));
       },
       "fal-ai/triposr",
       {{"prompt", ""}, {"image_url", "i"}, {"output_format", "glb"}},
       {{"glb", "g"}}},
  };
  for (const Row& row : rows) {
    FakeFal fake;
    fake.job(row.endpoint, {{"result", row.result}});
    auto provider = provider_for(fake);
    auto runtime = make_runtime();
    EXPECT_TRUE(value_of(*runtime, row.call(*provider))) << row.name;
    const auto requests = fake.requests();
    // The entry at index 0 is read next, so an empty log has to end the test here. That first
    // entry is the submission; the polls follow it.
    ASSERT_FALSE(requests.empty()) << row.name;
    EXPECT_EQ(requests[0].at("method"), "POST");
    EXPECT_EQ(requests[0].at("target"), "/" + row.endpoint) << row.name;
    // Comparing the whole input also catches keys that should have been left out, such as
    // image_size in the row with one side only.
    EXPECT_EQ(JsonValue::parse(requests[0].at("body").get<std::string>()), row.input) << row.name;
  }
}

TEST(FakeVendorFalMedia, ImageToVideoWithoutAnImageSendsNothing) {
  FakeFal fake;
  auto runtime = make_runtime();
  // The missing image is found before the job is submitted, so the fake needs no script for this
  // model.
  auto result = value_of(*runtime, provider_for(fake)->image_to_video(VideoRequest{.prompt = "p"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "invalid input: image_url is required for image-to-video");
  EXPECT_TRUE(fake.requests().empty());
}

// A compact view of the media items of a result: url, MIME type, size, item metadata.
JsonValue media_view(const MediaOutput& media) {
  // The first element is a string or null, not a pair, so nlohmann reads the braces as an array
  // and not as an object. Absent values become null to keep the four positions fixed.
  return {media.url ? JsonValue(*media.url) : JsonValue(nullptr), media.media_type.to_mime_string(),
          media.file_size ? JsonValue(*media.file_size) : JsonValue(nullptr), media.metadata.get()};
}

TEST(FakeVendorFalMedia, ReadersOfImageUpscaleBackgroundAnd3dOutputs) {
  enum class Op { Image, Upscale, Background, ThreeD };
  struct Row {
    Op op;
    JsonValue output;
    std::string expected;  // the media items' views, or the error text
  };
  // A missing content type falls back to a default: image/jpeg for generated images, image/png for
  // upscaling and background removal. A missing URL stays unset except for background removal,
  // where it is an empty string. In the 3D rows the type follows the field that was found, so
  // "x/y" survives only in the metadata, and a model_mesh without a URL is passed over in favour
  // of glb.
  const Row rows[] = {
      {Op::Image, {{"images", JsonValue::array()}}, "[]"},
      {Op::Image, JsonValue::object(),
       "serialization error: failed to parse image output: missing field `images`"},
      {Op::Image,
       JsonValue::parse(R"({"images": [{"url": "a", "width": 2}, {"content_type": "image/png"}]})"),
       R"([["a","image/jpeg",null,null],[null,"image/png",null,null]])"},
      {Op::Upscale, {{"image", JsonValue::object()}}, R"([[null,"image/png",null,null]])"},
      {Op::Upscale, JsonValue::object(),
       "serialization error: failed to parse upscale output: missing field `image`"},
      {Op::Background, {{"image", JsonValue::object()}}, R"([["","image/png",null,{}]])"},
      {Op::Background, {{"image", 5}}, "serialization error: fal bg removal: "},
      {Op::ThreeD, JsonValue::parse(R"({"model_mesh": {"file_size": 10}, "glb": "g"})"),
       R"([["g","model/gltf-binary",null,"g"]])"},
      {Op::ThreeD,
       JsonValue::parse(R"({"obj": {"url": "o", "file_size": 7, "content_type": "x/y"}})"),
       R"([["o","model/obj",7,{"content_type":"x/y","file_size":7,"url":"o"}]])"},
      {Op::ThreeD,
       {{"preview", "p"}},
       "serialization error: fal 3D output: missing "
       "model_mesh/model_glb/glb/model_gltf/gltf/usdz/obj field"},
  };
  for (const Row& row : rows) {
    FakeFal fake;
    // The same output is scripted for the default model of each operation, so whichever one the
    // row picks will find it.
    for (const char* model :
         {"fal-ai/flux/schnell", "fal-ai/esrgan", "fal-ai/birefnet", "fal-ai/triposr"})
      fake.job(model, {{"result", row.output}});
    auto provider = provider_for(fake);
    auto runtime = make_runtime();
    std::string got;
    JsonValue items = JsonValue::array();
    std::optional<LlmError> error;
    if (row.op == Op::ThreeD) {
      auto r = value_of(*runtime, provider->generate_3d(ThreeDRequest{.prompt = "p"}));
      if (r) {
        for (const auto& m : r->models) items.push_back(media_view(m.media));
      } else {
        error = r.error();
      }
    } else {
      // The three image operations share a result type, which is what lets the conditional choose
      // between them.
      std::expected<ImageResult, LlmError> r =
          row.op == Op::Image
              ? value_of(*runtime, provider->generate_image(ImageRequest{.prompt = "p"}))
          : row.op == Op::Upscale
              ? value_of(*runtime,
                         provider->upscale_image(UpscaleRequest{.image_url = "i", .scale = 2}))
              : value_of(*runtime,
                         provider->remove_background(BackgroundRemovalRequest{.image_url = "i"}));
      if (r) {
        for (const auto& i : r->images) items.push_back(media_view(i.media));
        // The count covers the items as read, including one that came without a URL.
        EXPECT_EQ(r->image_count, r->images.size());
      } else {
        error = r.error();
      }
    }
    // dump() writes object keys in sorted order, so the expected texts list content_type,
    // file_size and url in that order whatever the reply used.
    got = error ? error->message() : items.dump();
    // An expectation ending in ": " covers just the start of the message; what follows it is the
    // detail of the parse failure.
    if (row.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(row.expected)) << got;
    } else {
      EXPECT_EQ(got, row.expected) << row.output.dump();
    }
  }
}

TEST(FakeVendorFalMedia, TranscriptionAudioAndVideoResults) {
  FakeFal fake;
  // Three of the six chunks are usable. The others have a null end, a text that is a number, or
  // only one time. "back" is kept although it ends before it starts.
  const JsonValue whisper =
      JsonValue::parse(R"({"text": "hi there", "inferred_languages": ["en", "de"],
      "chunks": [{"text": "hi", "timestamp": [0, 2], "speaker": "A"}, {"text": "x", "timestamp": [12.5, null]},
                 {"text": "there", "timestamp": [1, 3]}, {"text": 5, "timestamp": [0, 1]},
                 {"text": "back", "timestamp": [5, 3]}, {"text": "one", "timestamp": [1]}]})");
  fake.job("fal-ai/whisper", {{"result", whisper}});
  fake.job(
      "fal-ai/kokoro",
      JsonValue::parse(
          R"({"result": {"audio": {"url": "u", "content_type": "audio/mpeg", "file_size": 1000}}})"));
  fake.job("fal-ai/minimax/video-01", {{"result", {{"video", "just text"}}}});
  auto provider = provider_for(fake);
  auto runtime = make_runtime();

  auto transcript = value_of(
      *runtime, provider->transcribe(TranscriptionRequest{.audio_url = "u", .language = "fr"}));
  ASSERT_TRUE(transcript) << transcript.error().message();
  EXPECT_EQ(transcript->text, "hi there");
  // The first inferred language wins over the "fr" of the request.
  EXPECT_EQ(transcript->language, "en");
  ASSERT_EQ(transcript->segments.size(), 3u);
  EXPECT_EQ(transcript->segments[0],
            (TranscriptionSegment{.start = 0, .end = 2, .text = "hi", .speaker = "A"}));
  EXPECT_EQ(transcript->segments[1], (TranscriptionSegment{.start = 1, .end = 3, .text = "there"}));
  // The length is the sum of the segments: 2 for 0 to 2, 2 for 1 to 3, and 0 for 5 to 3, since a
  // negative span is not subtracted. The overlap between the first two is counted twice, so 4
  // exceeds the latest end time, 3.
  EXPECT_EQ(transcript->audio_seconds, 4.0);
  EXPECT_EQ(transcript->metadata.get(), whisper);
  EXPECT_FALSE(transcript->cost);
  EXPECT_FALSE(transcript->usage);

  auto speech = value_of(*runtime, provider->text_to_speech(SpeechRequest{.text = "t"}));
  ASSERT_TRUE(speech) << speech.error().message();
  ASSERT_EQ(speech->audio.size(), 1u);
  // Comparing parsed values ignores key order, so the metadata may be written here as in the
  // reply.
  EXPECT_EQ(
      media_view(speech->audio[0].media),
      JsonValue::parse(
          R"(["u", "audio/mpeg", 1000, {"url": "u", "content_type": "audio/mpeg", "file_size": 1000}])"));
  // The reply gives no length, so it is reported as 0 and not estimated from the file size.
  EXPECT_EQ(speech->audio_seconds, 0.0);
  EXPECT_EQ(speech->metadata.get()["status"], "COMPLETED");
  EXPECT_FALSE(speech->cost);

  auto clip = value_of(*runtime, provider->text_to_video(VideoRequest{.prompt = "p"}));
  ASSERT_TRUE(clip) << clip.error().message();
  // A video given as bare text is not taken for a URL: the URL stays unset and the text is kept as
  // metadata.
  EXPECT_EQ(media_view(clip->videos[0].media),
            JsonValue::parse(R"([null, "video/mp4", null, "just text"])"));
  EXPECT_EQ(clip->video_seconds, 0.0);
}

TEST(FakeVendorFalMedia, AudioVideoAndWhisperReaderTables) {
  struct Row {
    std::string output;
    std::string expected;
  };
  // audio_output is a static function of the JSON alone, so these tables need neither a server nor
  // a runtime.
  auto audio = [](const std::string& text) {
    auto r = FalProvider::audio_output(JsonValue::parse(text));
    return r ? media_view(r->media).dump() : r.error().message();
  };
  const std::string missing =
      "serialization error: missing 'audio_url', 'audio', or 'audio_file' field in response";
  // The fields are tried in the order audio_url, audio, audio_file, and a value of an unusable
  // type is skipped: the 5 in audio_url gives way to audio_file. A string is a URL in audio_url
  // and audio_file, but under audio it ends up as metadata. A file size that is negative or has a
  // fraction is left unset while the raw object keeps it.
  const Row audio_rows[] = {
      {R"({"audio_url": "u"})", R"(["u","audio/wav",null,null])"},
      {R"({"audio": {"url": "u", "content_type": "audio/mpeg", "file_size": 1000}})",
       R"(["u","audio/mpeg",1000,{"content_type":"audio/mpeg","file_size":1000,"url":"u"}])"},
      {R"({"audio": "u"})", R"([null,"audio/wav",null,"u"])"},
      {R"({"audio_url": 5, "audio_file": {"url": "v"}})", R"(["v","audio/wav",null,{"url":"v"}])"},
      {R"({"audio_file": "f"})", R"(["f","audio/wav",null,null])"},
      {R"({"audio": {"file_size": -1}})", R"([null,"audio/wav",null,{"file_size":-1}])"},
      {R"({"audio": {"file_size": 12.5}})", R"([null,"audio/wav",null,{"file_size":12.5}])"},
      {R"({"audio_file": 5})", missing},
      {R"({})", missing},
      {R"([1])", missing},
  };
  for (const Row& row : audio_rows) EXPECT_EQ(audio(row.output), row.expected) << row.output;

  auto video = [](const std::string& text) {
    auto r = FalProvider::video_output(JsonValue::parse(text));
    return r ? media_view(r->media).dump() : r.error().message();
  };
  // The key being present is enough: a null video gives an item without URL or size. An error
  // arises when the key is absent or the output is not an object.
  const Row video_rows[] = {
      {R"({"video": {"url": "v", "content_type": "video/webm", "file_size": 3}})",
       R"(["v","video/webm",3,{"content_type":"video/webm","file_size":3,"url":"v"}])"},
      {R"({"video": null})", R"([null,"video/mp4",null,null])"},
      {R"({"clip": {}})", "serialization error: missing 'video' field in response"},
      {R"("v")", "serialization error: missing 'video' field in response"},
  };
  for (const Row& row : video_rows) EXPECT_EQ(video(row.output), row.expected) << row.output;

  // A segment needs a text string and an array with two numeric times. Whatever fails that yields
  // nothing, so one bad chunk does not fail the transcription.
  const std::string skipped[] = {
      R"({"text": "a", "timestamp": [12.5, null]})", R"({"text": "a", "timestamp": [1]})",
      R"({"text": 1, "timestamp": [1, 2]})", R"("text")", R"({"text": "a", "timestamp": "0-1"})"};
  for (const std::string& chunk : skipped)
    EXPECT_FALSE(FalProvider::whisper_segment(JsonValue::parse(chunk))) << chunk;
  // A third time is ignored, and a speaker that is not a string is dropped without losing the
  // segment.
  EXPECT_EQ(FalProvider::whisper_segment(
                JsonValue::parse(R"({"text": "a", "timestamp": [1, 2.5, 9], "speaker": 3})")),
            (TranscriptionSegment{.start = 1, .end = 2.5, .text = "a"}));
}

// ---------------------------------------------------------------------------------------------
// LLM calls through the queue

TEST(FakeVendorFalLlm, QueuedCompletionAndEmbeddings) {
  FakeFal fake;
  // The image in the message selects the vision endpoint, so the job is scripted under that name.
  // The reported IN_PROGRESS is what makes a queue time available below.
  fake.job("fal-ai/any-llm/vision",
           {{"statuses", {"IN_PROGRESS", "COMPLETED"}}, {"result", {{"output", "seen"}}}});
  fake.job("openrouter/router/openai/v1/embeddings",
           JsonValue::parse(R"({"result": {"data": [{"embedding": [1, 2.5]}],
                                            "usage": {"prompt_tokens": 3, "total_tokens": 3}}})"));
  auto provider = provider_for(fake, {.model = "p", .endpoint = FalLlmEndpoint::Kind::AnyLlm});
  ChatMessage message;
  // The parts are separated on the way out: the text goes into the prompt after "User: ", the
  // image URL into image_urls.
  message.content =
      std::vector<ContentPart>{TextPart{"what"}, ImageContent{.source = UrlSource{"https://i"}}};
  ModelRequest request;
  request.messages = {message};
  auto runtime = make_runtime();
  auto response = value_of(*runtime, provider->complete(request));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->content, "seen");
  // The result holds nothing but the output text, so the finish reason is filled in by the
  // provider, and the model name comes from its options.
  EXPECT_EQ(response->finish_reason, "stop");
  EXPECT_EQ(response->model, "p");
  ASSERT_TRUE(response->timing && response->timing->queue_ms);
  const auto requests = fake.requests();
  EXPECT_EQ(requests[0].at("target"), "/fal-ai/any-llm/vision");
  EXPECT_EQ(JsonValue::parse(requests[0].at("body").get<std::string>()),
            (JsonValue{{"model", "p"}, {"prompt", "User: what"}, {"image_urls", {"https://i"}}}));

  auto embedder = provider->embedding_model();
  // The embedder takes the interval from the provider it was made from; a default would slow down
  // the call below.
  EXPECT_EQ(embedder->poll_interval(), kPoll);
  auto embedded = value_of(*runtime, embedder->embed({"a", "b"}));
  ASSERT_TRUE(embedded) << embedded.error().message();
  EXPECT_EQ(embedded->embeddings, (std::vector<std::vector<float>>{{1.0f, 2.5f}}));
  // The embedding model has its own default and does not inherit the "p" chosen for chat.
  EXPECT_EQ(embedded->model, "openai/text-embedding-3-small");
  const auto after = fake.requests();
  // The embedding job lists no statuses and completes at the first poll, so it adds three
  // requests: submission, status and result. The third from the end is therefore its POST.
  const JsonValue& embed_post = after[after.size() - 3];
  EXPECT_EQ(embed_post.at("target"), "/openrouter/router/openai/v1/embeddings");
  EXPECT_EQ(JsonValue::parse(embed_post.at("body").get<std::string>()),
            (JsonValue{{"model", "openai/text-embedding-3-small"}, {"input", {"a", "b"}}}));
  for (const JsonValue& r : after) EXPECT_EQ(authorization_of(r), "Key k");
}

TEST(FakeVendorFalLlm, DirectCompletionAndStreamOverHttp) {
  FakeFal fake;
  fake.reply("POST", "/openrouter/router/openai/v1/chat/completions",
             JsonValue::parse(
                 R"({"status": 200, "json": {"choices": [{"message": {"content": "hello"}}]}})"));
  // The blank line that ends the first event arrives with the second chunk, so the reader has to
  // join chunks before it can split events. The outputs are cumulative: the second repeats "he" as
  // the start of "hello".
  fake.reply(
      "POST", "/fal-ai/any-llm/stream",
      {{"status", 200},
       {"chunks",
        {"data: {\"output\":\"he\"}\n", "\ndata: {\"output\":\"hello\",\"partial\":false}\n\n"}}});
  auto runtime = make_runtime();
  ModelRequest request;
  ChatMessage message;
  message.content = std::string("hi");
  request.messages = {message};
  // With default options a completion goes straight to the chat endpoint and returns in one
  // exchange, without a queue job or polling.
  auto chat = value_of(*runtime, provider_for(fake)->complete(request));
  ASSERT_TRUE(chat) << chat.error().message();
  EXPECT_EQ(chat->content, "hello");
  // The provider is a temporary whose handle is gone after this statement, while the stream is
  // still read in the loop below. The stream must therefore not depend on the caller keeping the
  // provider.
  auto stream = value_of(
      *runtime, provider_for(fake, {.endpoint = FalLlmEndpoint::Kind::AnyLlm})->stream(request));
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<std::string> deltas;
  for (;;) {
    auto item = value_of(*runtime, (*stream)->next());
    // An empty item marks the end of the stream. An item that is present may still hold an error,
    // which is checked separately.
    if (!item) break;
    ASSERT_TRUE(*item) << (*item).error().message();
    deltas.push_back((*item)->delta.value_or("") + "|" + (*item)->finish_reason.value_or(""));
  }
  // Only the new text is passed on: "hello" after "he" gives "llo". The event with partial set to
  // false brings the finish reason "stop" along with its delta.
  EXPECT_EQ(deltas, (std::vector<std::string>{"he|", "llo|stop"}));
}

}  // namespace

}  // namespace fal_queue_fake_test
