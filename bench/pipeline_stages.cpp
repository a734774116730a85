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
#include <time.h>
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/step.hpp"
#include "core/workflow.hpp"
#include "core/workflow_handler.hpp"
#include "events/start_event.hpp"
#include "events/stop_event.hpp"
#include "pipeline/pipeline.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "telemetry/global.hpp"

namespace {

using namespace vornek;
using Clock = std::chrono::steady_clock;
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
    if (runs != 0 ? n >= runs : Clock::now() >= until) break;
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
    if (runs != 0 ? n >= runs : Clock::now() >= until) break;
  }
  co_return done;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Measured {
  std::uint64_t stages = 0;
  double wall = 0;
  double cpu = 0;
};

template <class MakeDriver>
Measured measure(runtime::Runtime& rt, std::size_t parallel, MakeDriver make_driver) {
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  std::vector<runtime::JoinHandle<std::uint64_t>> drivers;
  for (std::size_t i = 0; i < parallel; ++i) drivers.push_back(runtime::spawn(rt, make_driver()));
  Measured m;
  for (auto& driver : drivers) {
    auto stages = driver.wait();
    if (!stages) throw std::runtime_error(stages.error().message());
    m.stages += *stages;
  }
  m.wall = std::chrono::duration<double>(Clock::now() - start).count();
  m.cpu = cpu_seconds() - cpu_before;
  return m;
}

struct Options {
  double seconds = 2.0;
  std::uint64_t runs = 0;  // a fixed number of pipelines per driver instead of a duration
  std::uint64_t stages = 100;
  std::size_t parallel = 1;
  unsigned repeat = 3;  // measurements per row; the best is shown
};

[[noreturn]] void usage(int status = 2) {
  std::fputs(
      "usage: pipeline_stages [--seconds S] [--runs N] [--stages K] [--parallel P] [--repeat R]\n"
      "  --seconds S   time per row (default 2)\n"
      "  --runs N      a fixed number of pipelines per driver instead (for profiling)\n"
      "  --stages K    sequential stages per pipeline (default 100)\n"
      "  --parallel P  pipelines at once (default 1)\n"
      "  --repeat R    measure each row R times and show the best (default 3)\n"
      "Worker threads: VORNEK_WORKER_THREADS (scripts/bench sets 1 unless given).\n",
      status == 0 ? stdout : stderr);
  std::exit(status);
}

template <class T>
T number(const char* text) {
  T value{};
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end) usage();
  return value;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") usage(0);
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (arg == "--seconds") {
      o.seconds = std::strtod(value, nullptr);
      if (!(o.seconds > 0)) usage();
    } else if (arg == "--runs") {
      o.runs = number<std::uint64_t>(value);
    } else if (arg == "--stages") {
      o.stages = std::max<std::uint64_t>(1, number<std::uint64_t>(value));
    } else if (arg == "--parallel") {
      o.parallel = std::max<std::size_t>(1, number<std::size_t>(value));
    } else if (arg == "--repeat") {
      o.repeat = std::max(1u, number<unsigned>(value));
    } else {
      usage();
    }
  }
  return o;
}

class Table {
 public:
  Table(runtime::Runtime& rt, const Options& o) : rt_(rt), o_(o) {
    fmt::print("{:<38} {:>10} {:>9} {:>5} {:>5}\n", "row", "stages/s", "us/stage", "cpu%", "xrun");
  }

  // `make_driver(until, runs)` makes one driver's coroutine, which answers its stage count.
  template <class MakeDriver>
  void row(const std::string& label, bool baseline, MakeDriver make_driver) {
    if (o_.runs == 0) {
      const auto warm_up = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(std::min(0.25, o_.seconds / 4)));
      measure(rt_, o_.parallel, [&] { return make_driver(Clock::now() + warm_up, 0); });
    }
    const auto duration =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.seconds));
    Measured best;
    for (unsigned i = 0; i < o_.repeat; ++i) {
      const Measured m =
          measure(rt_, o_.parallel, [&] { return make_driver(Clock::now() + duration, o_.runs); });
      if (best.stages == 0 || m.stages / m.wall > best.stages / best.wall) best = m;
    }
    const double per_s = static_cast<double>(best.stages) / best.wall;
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
  // As the addon does at load: the process-wide subscriber, filtered by VORNEK_LOG.
  (void)telemetry::install_global_subscriber();

  auto created = runtime::Runtime::create(runtime::RuntimeOptions::from_environment());
  if (!created) throw std::runtime_error(created.error());
  std::shared_ptr<runtime::Runtime> rt = *created;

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
  try {
    return run_bench(parse(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pipeline_stages: %s\n", e.what());
    return 1;
  }
}
