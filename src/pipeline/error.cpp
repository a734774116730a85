/*
 * Builds PipelineError values and words them for the reader. Each factory moves its arguments into
 * the matching variant struct, and message() later picks the sentence by visiting that variant.
 */
#include "pipeline/error.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/overloaded.hpp"

namespace vornek::pipeline {

PipelineError PipelineError::validation_failed(std::string text) {
  return PipelineError(ValidationFailed{std::move(text)});
}
// The source error is kept whole, not flattened to text, so get<StageFailed>() can still reach it.
PipelineError PipelineError::stage_failed(std::string stage_name, core::AnyError source) {
  return PipelineError(StageFailed{std::move(stage_name), std::move(source)});
}
PipelineError PipelineError::workflow(core::WorkflowError error) {
  return PipelineError(Workflow{std::move(error)});
}
PipelineError PipelineError::paused() {
  return PipelineError(Paused{});
}
PipelineError PipelineError::aborted() {
  return PipelineError(Aborted{});
}
// For a run's total time-out, pipeline_run_task passes the configured limit here, not a measured
// duration.
PipelineError PipelineError::timeout(std::uint64_t elapsed_ms) {
  return PipelineError(Timeout{elapsed_ms});
}
PipelineError PipelineError::channel_closed() {
  return PipelineError(ChannelClosed{});
}
PipelineError PipelineError::serialization(std::string text) {
  return PipelineError(Serialization{std::move(text)});
}
PipelineError PipelineError::persist_failed(std::string text) {
  return PipelineError(PersistFailed{std::move(text)});
}

std::string PipelineError::message() const {
  // std::visit needs a lambda for each alternative and one common return type. A new variant
  // therefore fails to compile until it has a sentence, and plain literals are wrapped in
  // std::string.
  return std::visit(
      common::Overloaded{
          [](const ValidationFailed& v) { return "pipeline validation failed: " + v.text; },
          [](const StageFailed& v) {
            return fmt::format("stage '{}' failed: {}", v.stage_name, v.source.message());
          },
          [](const Workflow& v) { return "workflow error: " + v.error.message(); },
          [](const Paused&) { return std::string("pipeline was paused"); },
          [](const Aborted&) { return std::string("pipeline was aborted"); },
          [](const Timeout& v) {
            // With elapsed_ms 1500 this reads "pipeline timed out after 1500ms".
            return fmt::format("pipeline timed out after {}ms", v.elapsed_ms);
          },
          [](const ChannelClosed&) { return std::string("channel closed"); },
          [](const Serialization& v) { return "serialization error: " + v.text; },
          [](const PersistFailed& v) { return "persist callback failed: " + v.text; },
      },
      data_);
}

}  // namespace vornek::pipeline
