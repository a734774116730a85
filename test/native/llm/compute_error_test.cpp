/*
 * Checks the text and the retry flag that ComputeError reports for job failures, cancellation and
 * exceeded quotas, and the typed access to a failure's details. The first test runs a table of
 * errors made by the factory functions through message() and is_transient(). The second reads a
 * note back through get<>(), because the message leaves the note out.
 */
#include "llm/compute_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace compute_error_test {

using vornek::llm::ComputeError;

TEST(ComputeError, MessageAndTransience) {
  struct Case {
    const char* label;
    ComputeError error;
    std::string message;
    bool transient;
  };
  // A job failure is transient when its third argument says so, and that argument defaults to
  // false. Quota text is not interpreted: "retry in 60s" still gives false.
  const Case cases[] = {
      {"job failed", ComputeError::job_failed("out of memory"), "job failed: out of memory", false},
      {"job failed, retryable", ComputeError::job_failed("worker lost", std::nullopt, true),
       "job failed: worker lost", true},
      {"empty message keeps the blank", ComputeError::job_failed(""), "job failed: ", false},
      {"line breaks and quotes as they are", ComputeError::job_failed("a\n\"b\"\r\n 'c' "),
       "job failed: a\n\"b\"\r\n 'c' ", false},
      // Neither the note nor the flag shows in the message.
      {"with a note, retryable", ComputeError::job_failed("x", "seen twice", true), "job failed: x",
       true},
      {"with a note, not retryable", ComputeError::job_failed("x", "seen twice", false),
       "job failed: x", false},
      {"cancelled", ComputeError::cancelled(), "job cancelled", false},
      {"quota", ComputeError::quota_exceeded("daily GPU minutes"),
       "quota exceeded: daily GPU minutes", false},
      {"quota, empty message", ComputeError::quota_exceeded(""), "quota exceeded: ", false},
      {"quota whose text asks for a retry", ComputeError::quota_exceeded("retry in 60s"),
       "quota exceeded: retry in 60s", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.is_transient(), c.transient);
  }
}

TEST(ComputeError, JobFailureKeepsItsNote) {
  const auto error = ComputeError::job_failed("x", "from the status report", true);
  ASSERT_EQ(error.kind(), ComputeError::Kind::JobFailed);
  const auto* failed = error.get<ComputeError::JobFailed>();
  // Fatal on purpose, since the next check dereferences the pointer.
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->note, "from the status report");
  // Asking for a kind that the error does not hold yields null.
  EXPECT_EQ(error.get<ComputeError::QuotaExceeded>(), nullptr);
}

}  // namespace compute_error_test
