// pipeline_stages: how many stages per second a sequential pipeline runs when each stage is a
// trivial native workflow. Run by hand (scripts/bench pipeline_stages), never by CI.
//
// Each row runs pipelines of --stages stages back to back for a few seconds, from --parallel
// driver tasks at once (default 1: a pipeline is sequential), every stage a one-step workflow
// whose handler ends the run with its input. The baseline runs the same workflow the same number
// of times directly (Workflow::run, then result()), without a pipeline around it; the xrun
// column is each row's time per stage over the baseline's time per workflow run, so it shows
// what a stage costs beyond the workflow run it makes.

#include <fmt/core.h>
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "core/context.hpp"
#include "core/step.hpp"
#include "core/workflow.hpp"
#include "core/workflow_handler.hpp"
#include "events/start_event.hpp"
#include "events/stop_event.hpp"
#include "pipeline/pipeline.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vornek;
using bench::Clock;
using core::StepOutput;
using core::WorkflowError;
using events::EventBox;
using events::JsonValue;
using runtime::Awaitable;
using HandlerResult = std::expected<StepOutput, WorkflowError>;

Awaitable<HandlerResult> echo(EventBox event, core::Context) {
  JsonValue data = event->as<events::StartEvent>()->data();
  co_return StepOutput::single(std::make_unique<events::StopEvent>(std::move(data)));
}

std::shared_ptr<const core::Workflow> trivial_workflow(bool publish) {
  core::StepRegistration step;
  step.name = "echo";
  step.accepts = {events::StartEvent::type_name};
  step.handler = std::make_shared<const core::StepHandlerFn>(echo);
  auto built =
      std::move(core::WorkflowBuilder("trivial").step(std::move(step)).auto_publish_events(publish))
          .build();
  if (!built) throw std::runtime_error(built.error().message());
  return *built;
}

pipeline::Pipeline make_pipeline(std::shared_ptr<const core::Workflow> workflow,
                                 std::uint64_t stages) {
  pipeline::Pipeline p("bench");
  for (std::uint64_t i = 0; i < stages; ++i)
    p.stages.emplace_back(pipeline::Stage{.name = fmt::format("s{}", i), .workflow = workflow});
  return p;
}

// Runs whole pipelines until `until` (or `runs` of them); answers the stages run.
Awaitable<std::uint64_t> drive_pipelines(pipeline::Pipeline p, Clock::time_point until,
                                         std::uint64_t runs) {
  std::uint64_t done = 0;
  for (std::uint64_t n = 1;; ++n) {
    pipeline::PipelineHandler handler = pipeline::Pipeline::start(p, 1);
    auto waiting = std::move(handler).result();
    auto result = co_await std::move(waiting);
    if (!result) throw std::runtime_error(result.error().message());
    done += result->stage_results.size();
    if (bench::finished(n, runs, until)) break;
  }
  co_return done;
}

// Baseline: the same workflow runs, one after another, without a pipeline.
Awaitable<std::uint64_t> drive_workflows(std::shared_ptr<const core::Workflow> workflow,
                                         std::uint64_t per_unit, Clock::time_point until,
                                         std::uint64_t runs) {
  std::uint64_t done = 0;
  for (std::uint64_t n = 1;; ++n) {
    for (std::uint64_t i = 0; i < per_unit; ++i) {
      auto starting = core::Workflow::run(workflow, 1);
      auto started = co_await std::move(starting);
      if (!started) throw std::runtime_error(started.error().message());
      auto waiting = std::move(*started).result();
      auto result = co_await std::move(waiting);
      if (!result) throw std::runtime_error(result.error().message());
    }
    done += per_unit;
    if (bench::finished(n, runs, until)) break;
  }
  co_return done;
}

constexpr const char* kUsage =
    "usage: pipeline_stages [--seconds S] [--runs N] [--stages K] [--parallel P] [--repeat R]\n"
    "  --seconds S   time per row (default 2)\n"
    "  --runs N      a fixed number of pipelines per driver instead (for profiling)\n"
    "  --stages K    sequential stages per pipeline (default 100)\n"
    "  --parallel P  pipelines at once (default 1)\n"
    "  --repeat R    measure each row R times and show the best (default 3)\n";

struct Options : bench::CommonOptions {
  std::uint64_t stages = 100;
  std::size_t parallel = 1;

  Options() { repeat = 3; }

  // The options beyond the common ones; false for a name that is none of them.
  bool read(std::string_view arg, const char* value, const bench::Arguments& args) {
    if (arg == "--stages")
      stages = std::max<std::uint64_t>(1, args.number<std::uint64_t>(value));
    else if (arg == "--parallel")
      parallel = std::max<std::size_t>(1, args.number<std::size_t>(value));
    else
      return false;
    return true;
  }
};

class Table {
 public:
  Table(runtime::Runtime& rt, const Options& o) : rt_(rt), o_(o) {
    fmt::print("{:<38} {:>10} {:>9} {:>5} {:>5}\n", "row", "stages/s", "us/stage", "cpu%", "xrun");
  }

  // `make_driver(until, runs)` makes one driver's coroutine, which answers its stage count.
  template <class MakeDriver>
  void row(const std::string& label, bool baseline, MakeDriver make_driver) {
    const bench::Measured best = bench::best_of(rt_, o_.parallel, o_, make_driver);
    const double per_s = static_cast<double>(best.units) / best.wall;
    const double us = 1e6 / per_s;
    if (baseline) baseline_us_ = us;
    fmt::print("{:<38} {:>10.0f} {:>9.2f} {:>5.0f} {:>5}\n", label, per_s, us,
               100 * best.cpu / best.wall,
               baseline_us_ > 0 ? fmt::format("{:.2f}", us / baseline_us_) : "-");
  }

 private:
  runtime::Runtime& rt_;
  const Options& o_;
  double baseline_us_ = 0;
};

int run_bench(const Options& o) {
  std::shared_ptr<runtime::Runtime> rt = bench::start_runtime();

  fmt::print(
      "pipeline_stages: worker threads {}, hardware_concurrency {}, pipelines at once {}, {} "
      "stages each, {}, best of {}\n",
      rt->worker_count(), std::thread::hardware_concurrency(), o.parallel, o.stages,
      o.runs != 0 ? fmt::format("{} pipelines per driver", o.runs)
                  : fmt::format("{} s per row", o.seconds),
      o.repeat);

  Table table(*rt, o);
  for (bool publish : {true, false}) {
    auto workflow = trivial_workflow(publish);
    const std::string events = publish ? "auto-publish" : "quiet";
    table.row("baseline/workflow-runs/" + events, true,
              [&](Clock::time_point until, std::uint64_t runs) {
                return drive_workflows(workflow, o.stages, until, runs);
              });
    pipeline::Pipeline p = make_pipeline(workflow, o.stages);
    table.row("pipeline/sequential/" + events, false,
              [&](Clock::time_point until, std::uint64_t runs) {
                return drive_pipelines(p, until, runs);
              });
  }
  rt->shutdown_background();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return vornek::bench::guarded_main("pipeline_stages", [&] {
    return run_bench(vornek::bench::parse_options<Options>(argc, argv, kUsage));
  });
}
