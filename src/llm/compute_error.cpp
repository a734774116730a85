#include "llm/compute_error.hpp"

#include <array>
#include <string_view>

namespace vornek::llm {

namespace {

// The fixed piece of each variant's sentence, in the variants' order; the variant's text, if it
// has one, follows it unchanged.
constexpr std::array<std::string_view, std::variant_size_v<ComputeError::Data>> kComputeErrorTexts =
    {"job failed: ", "job cancelled", "quota exceeded: "};

}  // namespace

ComputeError ComputeError::job_failed(std::string message, std::optional<std::string> note,
                                      bool retryable) {
  return ComputeError(JobFailed{std::move(message), std::move(note), retryable});
}
ComputeError ComputeError::cancelled() {
  return ComputeError(Cancelled{});
}
ComputeError ComputeError::quota_exceeded(std::string message) {
  return ComputeError(QuotaExceeded{std::move(message)});
}

std::string ComputeError::message() const {
  std::string out(kComputeErrorTexts[data_.index()]);
  if (const auto* v = get<JobFailed>()) out += v->message;
  if (const auto* v = get<QuotaExceeded>()) out += v->message;
  return out;
}

bool ComputeError::is_transient() const noexcept {
  const auto* failed = get<JobFailed>();
  return failed && failed->retryable;
}

}  // namespace vornek::llm
