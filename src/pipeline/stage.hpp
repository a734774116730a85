#pragma once
// The stages of a pipeline: a sequential Stage runs one workflow, a ParallelStage runs one
// workflow per branch at once, a LoopStage runs its body again and again in one place of the
// stage list. Stages are plain values; copies copy names and lists and share the workflows and
// callbacks.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/step.hpp"
#include "events/fwd.hpp"
#include "pipeline/error.hpp"
#include "pipeline/run_state.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::core {
class Workflow;
}

namespace vornek::pipeline {

using core::JoinStrategy;

//! Computes a stage's input from the run state.
using StageInputFn = std::function<events::JsonValue(const PipelineRunState&)>;
//! False skips the stage.
using StageConditionFn = std::function<bool(const PipelineRunState&)>;
//! Called after the stage completed, with its output: where a stage writes the shared state. An
//! error ends the run.
using StageCompleteFn =
    std::function<std::expected<void, PipelineError>(PipelineRunState&, events::JsonValue)>;

//! A stage that runs one workflow.
struct Stage {
  std::string name{};
  std::shared_ptr<const core::Workflow> workflow{};
  std::shared_ptr<const StageInputFn> input{};          //!< none: the latest output
  std::shared_ptr<const StageConditionFn> condition{};  //!< none: always runs
  std::shared_ptr<const StageCompleteFn> on_complete{};
};

//! A stage that runs one workflow per branch at once and joins them by its strategy.
struct ParallelStage {
  std::string name{};
  std::vector<Stage> branches{};
  JoinStrategy join_strategy = JoinStrategy::WaitAll;
};

//! What a loop stage's decision says after an iteration.
struct LoopDecision {
  struct Continue {};
  struct Done {};
  struct Abort {
    std::string reason;
  };
  std::variant<Continue, Done, Abort> value;

  static LoopDecision next() { return {Continue{}}; }
  static LoopDecision done() { return {Done{}}; }
  static LoopDecision abort(std::string reason) { return {Abort{std::move(reason)}}; }
};

//! Asked after every iteration with the run state and the number of finished iterations.
using LoopDecideFn = std::function<LoopDecision(const PipelineRunState&, std::uint32_t)>;
//! Awaited after every iteration (before the decision) with the index of the iteration just
//! finished; what it yields or throws is ignored.
using LoopIterationFn =
    std::function<runtime::Awaitable<void>(std::uint32_t, const PipelineRunState&)>;

struct PipelineStage;

//! A stage that runs its body once per iteration, at most max_iterations times.
struct LoopStage {
  std::string name{};
  std::unique_ptr<PipelineStage> body{};  //!< a loop stage here is refused when reached
  std::shared_ptr<const LoopDecideFn> decide{};
  std::shared_ptr<const LoopIterationFn> on_iteration{};
  std::uint32_t max_iterations = 0;

  LoopStage() = default;
  LoopStage(std::string name, PipelineStage body, std::shared_ptr<const LoopDecideFn> decide,
            std::uint32_t max_iterations,
            std::shared_ptr<const LoopIterationFn> on_iteration = nullptr);
  LoopStage(const LoopStage& other);
  LoopStage& operator=(const LoopStage& other);
  LoopStage(LoopStage&&) noexcept;
  LoopStage& operator=(LoopStage&&) noexcept;
  ~LoopStage();
};

//! One entry of a pipeline's stage list.
struct PipelineStage {
  std::variant<Stage, ParallelStage, LoopStage> stage;

  PipelineStage(Stage s) : stage(std::move(s)) {}          // NOLINT: a stage is one
  PipelineStage(ParallelStage s) : stage(std::move(s)) {}  // NOLINT
  PipelineStage(LoopStage s) : stage(std::move(s)) {}      // NOLINT

  //! The held stage's name.
  const std::string& name() const noexcept;
};

}  // namespace vornek::pipeline
