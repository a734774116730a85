#pragma once
// The stage loop: walks a run's stages from its start index, publishes a progress record per
// stage, acts on control messages between stages and while a stage runs, hands each stage to
// its runner (a loop stage to the loop procedure), turns finished stages into StageResults,
// threads outputs and shared state through the run state, and persists a snapshot after each
// finished stage. The run task (pipeline.cpp) starts it and delivers what it ends with.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/duration.hpp"
#include "common/uuid.hpp"
#include "events/owned_json.hpp"
#include "llm/token_usage.hpp"
#include "pipeline/active_workflows.hpp"
#include "pipeline/error.hpp"
#include "pipeline/handler.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/run_state.hpp"
#include "pipeline/snapshot.hpp"
#include "pipeline/stage.hpp"
#include "runtime/asio_fwd.hpp"
#include "runtime/channel.hpp"
#include "telemetry/span.hpp"

namespace vornek::core {
class SessionRefRegistry;
}

namespace vornek::pipeline {

//! Everything the stage loop works with, from the run task.
struct StageLoop {
  std::string pipeline_name;
  common::Uuid run_id;
  std::vector<PipelineStage> stages;
  std::uint64_t start_index = 0;
  //! The results the run started with; the loop appends one per finished stage.
  std::vector<StageResult> results;
  //! Lent to the runners (read only) while they run; written by the loop between stages.
  std::shared_ptr<PipelineRunState> state;
  PipelineEventSender events;
  //! Control messages, and the ends of the runners the loop starts (through inbox_sender).
  runtime::UnboundedReceiver<RunInput> inbox;
  runtime::UnboundedSender<RunInput> inbox_sender;
  //! Numbers the runners, so that the end of one the loop no longer waits for is ignored.
  std::uint64_t runner_serial = 0;
  std::shared_ptr<core::SessionRefRegistry> session_refs;
  std::shared_ptr<std::atomic<std::uint64_t>> current_stage;
  std::shared_ptr<UsageTotals> totals;
  std::shared_ptr<ActiveWorkflowList> active;
  std::optional<common::Duration> timeout_per_stage;
  std::shared_ptr<const PersistFn> on_persist;
  std::shared_ptr<const PersistJsonFn> on_persist_json;
  telemetry::Span span;  //!< "pipeline.run"
};

//! How the stage loop ends.
struct RunOutcome {
  struct Completed {
    events::OwnedJson final_output;
    std::map<std::string, events::OwnedJson> shared_state;
    std::vector<StageResult> stage_results;
    llm::TokenUsage usage_total;
    double cost_total_usd = 0.0;
  };
  struct Paused {
    PipelineSnapshot snapshot;
  };
  struct Aborted {};
  struct Failed {
    PipelineError error;
  };
  std::variant<Completed, Paused, Aborted, Failed> value;
};

runtime::Awaitable<RunOutcome> execute_stages(std::shared_ptr<StageLoop> loop);

}  // namespace vornek::pipeline
