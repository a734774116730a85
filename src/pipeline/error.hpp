#pragma once
// PipelineError: every failure of the pipeline engine as one value, with one fixed English
// sentence per variant. The sentences reach JavaScript as error messages unchanged.

#include <cstdint>
#include <string>
#include <variant>

#include "core/workflow_error.hpp"

namespace vornek::pipeline {

class PipelineError {
 public:
  // The variants, in their fixed order: kind() is the index into Data.

  struct ValidationFailed {
    std::string text;
  };
  struct StageFailed {
    std::string stage_name;
    core::AnyError source;
  };
  struct Workflow {
    core::WorkflowError error;
  };
  struct Paused {};
  struct Aborted {};
  struct Timeout {
    std::uint64_t elapsed_ms;
  };
  struct ChannelClosed {};
  struct Serialization {
    std::string text;  //!< the JSON codec's message, with line and column when it has them
  };
  struct PersistFailed {
    std::string text;
  };

  using Data = std::variant<ValidationFailed, StageFailed, Workflow, Paused, Aborted, Timeout,
                            ChannelClosed, Serialization, PersistFailed>;

  enum class Kind : std::uint8_t {
    ValidationFailed,
    StageFailed,
    Workflow,
    Paused,
    Aborted,
    Timeout,
    ChannelClosed,
    Serialization,
    PersistFailed,
  };

  static PipelineError validation_failed(std::string text);
  static PipelineError stage_failed(std::string stage_name, core::AnyError source);
  static PipelineError workflow(core::WorkflowError error);
  static PipelineError paused();
  static PipelineError aborted();
  static PipelineError timeout(std::uint64_t elapsed_ms);
  static PipelineError channel_closed();
  static PipelineError serialization(std::string text);
  static PipelineError persist_failed(std::string text);

  Kind kind() const noexcept { return static_cast<Kind>(data_.index()); }
  const Data& data() const noexcept { return data_; }
  //! The variant's fields when it is a `V`, else null.
  template <class V>
  const V* get() const noexcept {
    return std::get_if<V>(&data_);
  }

  //! The variant's sentence with its field values in place.
  std::string message() const;

 private:
  explicit PipelineError(Data data) : data_(std::move(data)) {}
  Data data_;
};

}  // namespace vornek::pipeline
