#pragma once
// ComputeProvider: the compute-job interface of job queues (submit a request, watch it, collect
// it later). Transcription: the interface of transcription back-ends, which adds one direct
// operation to it; a back-end without a queue still offers the job operations and answers them
// with an error.
//
// Providers are shared by reference count and called from any runtime thread at once; they keep
// no per-job state, so concurrent operations on one handle are independent requests. Each
// operation is a lazy coroutine; the provider must stay alive until the awaitable has ended,
// and so must a handle passed by reference.

#include <expected>
#include <string>

#include "llm/completion_model.hpp"
#include "llm/compute/compute_job.hpp"
#include "llm/compute/compute_requests.hpp"
#include "llm/llm_error.hpp"
#include "llm/media/media_results.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::llm {

class ComputeProvider {
 public:
  virtual ~ComputeProvider() = default;

  //! The provider's id (for fal, "fal"), as job handles name it.
  virtual std::string provider_id() const = 0;
  //! Submits a job and answers its handle once the queue acknowledged it.
  virtual runtime::Awaitable<std::expected<JobHandle, LlmError>> submit(ComputeRequest request) = 0;
  virtual runtime::Awaitable<std::expected<JobStatus, LlmError>> status(const JobHandle& job) = 0;
  //! The job's outcome, once it has one.
  virtual runtime::Awaitable<std::expected<ComputeResult, LlmError>> result(JobHandle job) = 0;
  virtual runtime::Awaitable<std::expected<void, LlmError>> cancel(const JobHandle& job) = 0;
  //! Submits and collects one job. By default: `submit`, then `result` on its handle, either
  //! step's failure answered unchanged (`result` only after a good `submit`); `status` and
  //! `cancel` are never called.
  virtual runtime::Awaitable<std::expected<ComputeResult, LlmError>> run(ComputeRequest request);
  //! Always null, as for the model interfaces.
  virtual const ModelAccessor* optional_accessor() const { return nullptr; }
};

class Transcription : public ComputeProvider {
 public:
  virtual runtime::Awaitable<std::expected<TranscriptionResult, LlmError>> transcribe(
      TranscriptionRequest request) = 0;
};

}  // namespace vornek::llm
