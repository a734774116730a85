#pragma once
// ComputeError: what can go wrong with a queued compute job (media generation and other
// long-running provider jobs that are submitted, polled and fetched). The model error carries
// it as its compute kind; the retry and fallback decorators ask it whether another attempt can
// help.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vornek::llm {

class ComputeError {
 public:
  // The variants, in their fixed order: kind() is the index into Data.

  //! The job ran and failed; `message` is the failure as the provider reported it.
  struct JobFailed {
    std::string message;
    std::optional<std::string> note;  //!< travels with the error; no message shows it
    bool retryable = false;           //!< running the job again can succeed
  };
  struct Cancelled {};
  //! The job was refused; `message` says which quota or why.
  struct QuotaExceeded {
    std::string message;
  };

  using Data = std::variant<JobFailed, Cancelled, QuotaExceeded>;

  enum class Kind : std::uint8_t { JobFailed, Cancelled, QuotaExceeded };

  static ComputeError job_failed(std::string message, std::optional<std::string> note = {},
                                 bool retryable = false);
  static ComputeError cancelled();
  static ComputeError quota_exceeded(std::string message);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  const Data& data() const noexcept { return data_; }
  //! The variant's fields when it is a `V`, else null.
  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&data_);
  }

  //! The variant's sentence with its text inserted verbatim.
  std::string message() const;
  //! Whether trying the job again can succeed: only a job failure marked retryable. A
  //! cancellation or a quota refusal would only fail the same way again.
  bool is_transient() const noexcept;

 private:
  explicit ComputeError(Data data) : data_(std::move(data)) {}
  Data data_;
};

}  // namespace vornek::llm
