// The compute interface's default run: submit, then result on the handle submit answered.

#include "llm/compute/compute_provider.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "../../runtime/async_support.hpp"

namespace compute_provider_test {

namespace {

using namespace vornek::llm;
using vornek::codec::JsonValue;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;

// A provider that keeps the default run and writes down which operations were called.
class ScriptedJobs final : public ComputeProvider {
 public:
  template <class T>
  using Outcome = vornek::runtime::Awaitable<std::expected<T, LlmError>>;

  // Both scripts start as errors, so a test that sets neither gets a request error from `submit`
  // instead of a default handle that looks like success.
  std::expected<JobHandle, LlmError> submitted = std::unexpected(LlmError::request("unset"));
  std::expected<ComputeResult, LlmError> collected = std::unexpected(LlmError::request("unset"));
  std::vector<std::string> calls;
  // Keeps each handle given to `result`, so the test can compare it with the one `submit`
  // answered.
  std::vector<JobHandle> collected_for;

  std::string provider_id() const override { return "jobs"; }
  Outcome<JobHandle> submit(ComputeRequest request) override {
    // The entry carries the model, so a request for "m" is logged as "submit m". It is written
    // before the scripted answer goes out, so refused submits are logged too.
    calls.push_back("submit " + request.model);
    co_return submitted;
  }
  Outcome<JobStatus> status(const JobHandle&) override {
    calls.push_back("status");
    co_return JobStatus(JobStatus::Running{});
  }
  Outcome<ComputeResult> result(JobHandle job) override {
    calls.push_back("result");
    collected_for.push_back(job);
    co_return collected;
  }
  Outcome<void> cancel(const JobHandle&) override {
    calls.push_back("cancel");
    co_return std::expected<void, LlmError>();
  }
};

// Builds an equal handle on each call, so the value scripted into `submit` and the value expected
// in `collected_for` can be made separately and still compare equal.
JobHandle handle() {
  return JobHandle{"r1", "jobs", "m", vornek::common::UtcTime{1'700'000'000, 5}};
}

ComputeResult finished() {
  ComputeResult result;
  result.output = JsonValue{{"images", {1, 2}}};
  result.timing.total_ms = 12;
  result.metadata = JsonValue{{"status", "COMPLETED"}};
  result.job = handle();
  return result;
}

TEST(ComputeProviderRun, TableOfOutcomes) {
  struct Row {
    const char* label;
    std::expected<JobHandle, LlmError> submitted;
    std::expected<ComputeResult, LlmError> collected;
    std::vector<std::string> calls;
    std::string outcome;  //!< "ok" or the error's message
  };
  // The first row scripts a good `result` behind a failed `submit`. A run that went on after the
  // failure would therefore answer "ok" and log a second call, failing both checks.
  const Row rows[] = {
      {"submit fails: result is not called",
       std::unexpected(LlmError::auth("authentication failed")),
       finished(),
       {"submit m"},
       "authentication failed: authentication failed"},
      {"result fails: its error unchanged",
       handle(),
       std::unexpected(LlmError::compute(ComputeError::job_failed(""))),
       {"submit m", "result"},
       "compute error: job failed: "},
      {"both succeed", handle(), finished(), {"submit m", "result"}, "ok"},
  };
  auto runtime = make_runtime();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // A new provider for each row keeps `calls` and `collected_for` free of the previous row's
    // entries; only the runtime is shared.
    auto jobs = std::make_shared<ScriptedJobs>();
    jobs->submitted = row.submitted;
    jobs->collected = row.collected;
    auto outcome = value_of(*runtime, jobs->run(ComputeRequest{"m", JsonValue{{"p", 1}}, {}}));
    // `message()` puts the error kind's text in front of the detail, which is why the auth row
    // expects "authentication failed" twice.
    EXPECT_EQ(outcome ? std::string("ok") : outcome.error().message(), row.outcome);
    EXPECT_EQ(jobs->calls, row.calls);
    if (outcome) {
      EXPECT_EQ(*outcome, finished());
      EXPECT_EQ(jobs->collected_for, std::vector<JobHandle>{handle()});
    }
  }
}

}  // namespace

}  // namespace compute_provider_test
