#pragma once
// Pipeline: a definition that runs workflows as stages, one after another, as the branches of a
// parallel stage, or again and again as the body of a loop stage. A run consumes the definition
// it is started from; copies (the copy constructor) copy names, stages and settings and share
// the workflows and callbacks.
//
// A pipeline is also a SubExecutable, so that it can run as a step of a workflow: each execute
// runs a copy of it with the step's input and answers the run's result as JSON.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/duration.hpp"
#include "common/uuid.hpp"
#include "core/step.hpp"
#include "events/fwd.hpp"
#include "events/owned_json.hpp"
#include "llm/retry.hpp"
#include "pipeline/error.hpp"
#include "pipeline/handler.hpp"
#include "pipeline/snapshot.hpp"
#include "pipeline/stage.hpp"
#include "runtime/asio_fwd.hpp"

namespace vornek::core {
class SessionRefRegistry;
class SharedRunTotals;
}  // namespace vornek::core

namespace vornek::pipeline {

//! Receives a snapshot after each finished stage; the stage loop waits for it.
using PersistFn =
    std::function<runtime::Awaitable<std::expected<void, PipelineError>>(PipelineSnapshot)>;
//! Receives the same snapshot as compact JSON text.
using PersistJsonFn =
    std::function<runtime::Awaitable<std::expected<void, PipelineError>>(std::string)>;

class Pipeline final : public core::SubExecutable {
 public:
  std::string name;
  std::vector<PipelineStage> stages;
  std::optional<common::Duration> total_timeout;      //!< limit of the whole run
  std::optional<common::Duration> timeout_per_stage;  //!< limit of each stage's workflow waits
  std::shared_ptr<const PersistFn> on_persist;
  std::shared_ptr<const PersistJsonFn> on_persist_json;
  //! Stored and reported when a run starts; nothing applies it.
  llm::SharedRetryConfig retry_config;

  Pipeline() = default;
  explicit Pipeline(std::string name, std::vector<PipelineStage> stages = {})
      : name(std::move(name)), stages(std::move(stages)) {}

  //! Starts a run with `input`: a fresh run id, stage 0, no earlier results, an empty shared
  //! state and a new session registry. The handle comes back at once; the run goes on as a task
  //! of the calling worker's runtime (std::logic_error off a runtime worker thread). With
  //! `parent_totals` each completed stage's usage and cost is also added to those.
  static PipelineHandler start(Pipeline pipeline, events::JsonValue input,
                               std::shared_ptr<core::SharedRunTotals> parent_totals = nullptr);

  //! Starts a run from a given place: the resume path. `completed` are the results the run
  //! starts from (kept at the head of its results; their outputs seed stage_outputs and their
  //! totals the handle's), `shared_state` its shared state. Stages before `start_index` do not
  //! run. With `parent_totals` each stage this run completes adds its usage and cost there too
  //! (the `completed` ones do not). Same threading as start().
  static PipelineHandler spawn_run(Pipeline pipeline, events::JsonValue input, common::Uuid run_id,
                                   std::uint64_t start_index, std::vector<StageResult> completed,
                                   std::map<std::string, events::OwnedJson> shared_state,
                                   std::shared_ptr<core::SessionRefRegistry> session_refs,
                                   std::shared_ptr<core::SharedRunTotals> parent_totals = nullptr);

  //! Debug text: Pipeline { name: "...", stage_count: N, timeout_per_stage: Some(1.5s) | None,
  //! total_timeout: ..., retry_config: true | false }.
  std::string fmt() const override;
  //! Runs a copy of this pipeline with `input` and answers PipelineResult::to_json of its
  //! result; a failed run is WorkflowError::Other carrying the pipeline error. Dropping the
  //! computation releases the run's handle, which aborts the run. Of `ctx` only the run totals
  //! are used: the run's stages add their usage and cost there as they complete.
  runtime::Awaitable<std::expected<events::JsonValue, core::WorkflowError>> execute(
      events::JsonValue input, core::Context ctx) const override;
};

}  // namespace vornek::pipeline
