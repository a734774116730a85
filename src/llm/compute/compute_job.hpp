#pragma once
// The records of a compute job: what is submitted to a job queue (ComputeRequest), the handle
// that names the submitted job (JobHandle), the job's state (JobStatus) and its collected outcome
// (ComputeResult). A handle is all that identifies a job: providers keep no table of their jobs,
// and the same handle may be asked about any number of times.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/utc_time.hpp"
#include "events/owned_json.hpp"
#include "llm/request_timing.hpp"

namespace vornek::llm {

struct ComputeRequest {
  std::string model;                        //!< the endpoint or model to run
  events::OwnedJson input = {};             //!< the request document, sent unchanged
  std::optional<std::string> webhook = {};  //!< called by the service when the job ends
  friend bool operator==(const ComputeRequest&, const ComputeRequest&) = default;
};

struct JobHandle {
  std::string id;                     //!< the queue's request id
  std::string provider;               //!< the id of the provider that accepted the job
  std::string model;                  //!< the submitted request's model
  common::UtcTime submitted_at = {};  //!< when the submission was acknowledged
  friend bool operator==(const JobHandle&, const JobHandle&) = default;
};

struct JobQueued {
  friend bool operator==(JobQueued, JobQueued) = default;
};
struct JobRunning {
  friend bool operator==(JobRunning, JobRunning) = default;
};
struct JobCompleted {
  friend bool operator==(JobCompleted, JobCompleted) = default;
};
struct JobFailed {
  std::string message;  //!< as the service reported it; may be empty
  friend bool operator==(const JobFailed&, const JobFailed&) = default;
};
struct JobCancelled {
  friend bool operator==(JobCancelled, JobCancelled) = default;
};

//! The state of a job, one of five variants in this order.
struct JobStatus : std::variant<JobQueued, JobRunning, JobCompleted, JobFailed, JobCancelled> {
  using variant::variant;
  using Queued = JobQueued;
  using Running = JobRunning;
  using Completed = JobCompleted;
  using Failed = JobFailed;
  using Cancelled = JobCancelled;

  enum class Kind : std::uint8_t { Queued, Running, Completed, Failed, Cancelled };
  Kind kind() const noexcept { return static_cast<Kind>(index()); }
  friend bool operator==(const JobStatus&, const JobStatus&) = default;
};

struct ComputeResult {
  events::OwnedJson output = {};    //!< the job's result document
  RequestTiming timing = {};        //!< as the provider measured it
  std::optional<double> cost = {};  //!< US dollars, when the provider knows
  events::OwnedJson metadata = {};  //!< provider-specific facts about the run
  JobHandle job;                    //!< the job this result belongs to
  friend bool operator==(const ComputeResult&, const ComputeResult&) = default;
};

}  // namespace vornek::llm
