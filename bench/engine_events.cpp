// engine_events: how many events per second the workflow engine routes through native handler
// steps. Run by hand (scripts/bench engine_events), never by CI.
//
// Each scenario runs workflows back to back for a few seconds, from `--parallel` driver tasks at
// once (default: one per worker thread), and counts every event a run's loop routes: the
// StartEvent, the events the steps pass along, and the StopEvent. Two shapes:
//   chain  K steps, step i accepting bench::E<i> (step 0 the StartEvent) and emitting the next;
//          the last emits the StopEvent: K + 1 routed events per run.
//   loop   one step re-emitting bench::Tick until the counter reaches N, then the StopEvent:
//          N + 1 routed events per run (per-run costs amortised away).
// Payloads are a native event (a counter) or a DynamicEvent with data {"n": counter}; each
// scenario runs with auto-publish off and on. Two baselines come first: a runtime task spawned
// and joined (each routed event costs at least one, its step's), and the same with a bare Asio
// coroutine; the xtask column is each row's time per event over the runtime task's.

#include <fmt/core.h>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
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
#include "events/dynamic_event.hpp"
#include "events/event.hpp"
#include "events/event_type_pool.hpp"
#include "events/start_event.hpp"
#include "events/stop_event.hpp"
#include "runtime/runtime.hpp"
#include "runtime/runtime_asio.hpp"
#include "runtime/task.hpp"

namespace {

using namespace vornek;
using bench::Clock;
using core::Context;
using core::StepOutput;
using core::WorkflowError;
using events::EventBox;
using events::JsonValue;
using runtime::Awaitable;
using HandlerResult = std::expected<StepOutput, WorkflowError>;

// A native event: a type name chosen from the bench's own names and a counter.
class CounterEvent final : public events::Event {
 public:
  CounterEvent(std::string_view type, std::uint64_t n) : type_(type), n_(n) {}

  std::uint64_t n() const noexcept { return n_; }
  std::string fmt() const override { return fmt::format("{} {{ n: {} }}", type_, n_); }
  std::string_view event_type() const override { return type_; }
  EventBox clone_boxed() const override { return std::make_unique<CounterEvent>(*this); }
  JsonValue to_json() const override { return JsonValue{{"n", n_}}; }

 private:
  std::string_view type_;  // the event-type pool's copy: lives as long as the process
  std::uint64_t n_;
};

enum class Payload { Native, Dynamic };
enum class Shape { Chain, Loop };

std::uint64_t counter_of(const events::Event& event) {
  if (const auto* counter = event.as<CounterEvent>()) return counter->n();
  if (const auto* dynamic = event.as<events::DynamicEvent>())
    return dynamic->data()["n"].get<std::uint64_t>();
  return 0;  // the StartEvent
}

EventBox make_event(Payload payload, std::string_view type, std::uint64_t n) {
  if (payload == Payload::Native) return std::make_unique<CounterEvent>(type, n);
  return std::make_unique<events::DynamicEvent>(std::string(type), JsonValue{{"n", n}});
}

Awaitable<HandlerResult> ready(EventBox event) {
  co_return StepOutput::single(std::move(event));
}

// A handler that passes the counter on, plus one, as a `next` event; once the counter reaches
// `stop_at` it stops the run with the counter instead. `next` is a pooled name.
std::shared_ptr<const core::StepHandlerFn> pass_on(Payload payload, std::string_view next,
                                                   std::uint64_t stop_at) {
  return std::make_shared<const core::StepHandlerFn>(
      [payload, next, stop_at](EventBox event, Context) -> Awaitable<HandlerResult> {
        const std::uint64_t n = counter_of(*event) + 1;
        if (n >= stop_at) return ready(std::make_unique<events::StopEvent>(JsonValue(n)));
        return ready(make_event(payload, next, n));
      });
}

core::StepRegistration step(std::string name, std::string_view accepts,
                            std::shared_ptr<const core::StepHandlerFn> handler) {
  return core::StepRegistration{
      .name = std::move(name), .accepts = {accepts}, .handler = std::move(handler)};
}

std::string_view pooled(const std::string& name) {
  return events::intern_event_type(name);
}

struct Scenario {
  Shape shape;
  Payload payload;
  bool publish;
  std::uint64_t length;  // K steps (chain) or N ticks (loop)

  std::string label() const {
    return fmt::format("{}({})/{}/{}", shape == Shape::Chain ? "chain" : "loop", length,
                       payload == Payload::Native ? "native" : "dynamic",
                       publish ? "publish" : "quiet");
  }
  // Events routed by one run, StartEvent and StopEvent included.
  std::uint64_t routed_per_run() const { return length + 1; }
  // The StopEvent's result.
  std::uint64_t final_count() const { return length; }
};

std::shared_ptr<const core::Workflow> build(const Scenario& s) {
  core::WorkflowBuilder builder("bench");
  builder.no_timeout().auto_publish_events(s.publish);
  const std::string_view start = events::StartEvent::type_name;
  if (s.shape == Shape::Chain) {
    std::vector<std::string_view> types{start};
    for (std::uint64_t i = 1; i < s.length; ++i)
      types.push_back(pooled(fmt::format("bench::E{}", i)));
    for (std::uint64_t i = 0; i < s.length; ++i) {
      const std::string_view next = i + 1 < s.length ? types[i + 1] : std::string_view();
      builder.step(step(fmt::format("s{}", i), types[i], pass_on(s.payload, next, s.length)));
    }
  } else {
    const std::string_view tick = pooled("bench::Tick");
    builder.step(step("start", start, pass_on(s.payload, tick, s.length)));
    builder.step(step("tick", tick, pass_on(s.payload, tick, s.length)));
  }
  auto built = std::move(builder).build();
  if (!built) throw std::runtime_error(built.error().message());
  return *built;
}

// Runs the workflow back to back until `until` (or `runs` times, when not zero); answers the
// number of runs. A failed run or a wrong result throws, failing the task.
Awaitable<std::uint64_t> drive(std::shared_ptr<const core::Workflow> workflow,
                               Clock::time_point until, std::uint64_t runs,
                               std::uint64_t expected) {
  std::uint64_t done = 0;
  for (;;) {
    auto starting = core::Workflow::run(workflow, JsonValue());
    auto handler = co_await std::move(starting);
    if (!handler) throw std::runtime_error("run start: " + handler.error().message());
    auto waiting = std::move(*handler).result();
    auto result = co_await std::move(waiting);
    if (!result) throw std::runtime_error("run: " + result.error().message());
    const auto* stop = result->event->as<events::StopEvent>();
    if (stop == nullptr || stop->result() != JsonValue(expected))
      throw std::runtime_error("run ended with " + result->event->fmt());
    ++done;
    if (bench::finished(done, runs, until)) break;
  }
  co_return done;
}

Awaitable<void> trivial() {
  co_return;
}

// Baseline: spawn a runtime task that does nothing and join it, back to back. Each routed
// event costs at least one such task (its step's).
Awaitable<std::uint64_t> drive_tasks(Clock::time_point until, std::uint64_t runs) {
  const auto rt = runtime::Runtime::current();
  std::uint64_t done = 0;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      auto handle = runtime::spawn(*rt, trivial());
      auto joining = handle.join();
      auto joined = co_await std::move(joining);
      if (!joined) throw std::runtime_error("baseline task failed");
    }
    done += 64;
    if (bench::finished(done, runs, until)) break;
  }
  co_return done;
}

// Baseline: the same with bare Asio, a coroutine spawned on the io_context (no strand of its
// own, no task registry) and awaited: the floor a lighter step task could reach.
Awaitable<std::uint64_t> drive_coroutines(Clock::time_point until, std::uint64_t runs) {
  asio::io_context& io = runtime::io_context(*runtime::Runtime::current());
  std::uint64_t done = 0;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      auto spawned = asio::co_spawn(io.get_executor(), trivial(), asio::use_awaitable);
      co_await std::move(spawned);
    }
    done += 64;
    if (bench::finished(done, runs, until)) break;
  }
  co_return done;
}

constexpr const char* kUsage =
    "usage: engine_events [--seconds S] [--runs N] [--steps K] [--ticks N] [--parallel P]\n"
    "                     [--repeat R] [--only TEXT]\n"
    "  --seconds S   time per scenario (default 2)\n"
    "  --runs N      a fixed number of runs per driver instead (for profiling)\n"
    "  --steps K     steps of the chain shape (default 8)\n"
    "  --ticks N     events of the loop shape (default 1000)\n"
    "  --parallel P  runs at once (default: the worker thread count)\n"
    "  --repeat R    measure each scenario R times and show the best (default 1)\n"
    "  --only TEXT   only the scenarios whose label contains TEXT, e.g. chain(8)/native/quiet\n";

struct Options : bench::CommonOptions {
  std::uint64_t steps = 8;
  std::uint64_t ticks = 1000;
  std::size_t parallel = 0;  // 0: one driver per worker thread
  std::string only;          // run only the scenarios whose label contains this

  // The options beyond the common ones; false for a name that is none of them.
  bool read(std::string_view arg, const char* value, const bench::Arguments& args) {
    if (arg == "--steps")
      steps = std::max<std::uint64_t>(1, args.number<std::uint64_t>(value));
    else if (arg == "--ticks")
      ticks = std::max<std::uint64_t>(1, args.number<std::uint64_t>(value));
    else if (arg == "--parallel")
      parallel = args.number<std::size_t>(value);
    else if (arg == "--only")
      only = value;
    else
      return false;
    return true;
  }
};

// Measures and prints one row: `make_driver(until, runs)` makes one driver's coroutine, which
// answers its count of units (runs, or baseline tasks); each unit routes `events_per_unit`.
class Table {
 public:
  Table(runtime::Runtime& rt, const Options& o, std::size_t parallel)
      : rt_(rt), o_(o), parallel_(parallel) {
    fmt::print("{:<28} {:>10} {:>13} {:>9} {:>6} {:>6}\n", "scenario", "runs/s", "events/s",
               "ns/event", "cpu%", "xtask");
  }

  template <class MakeDriver>
  void row(const std::string& label, std::uint64_t events_per_unit, bool is_run,
           MakeDriver make_driver) {
    if (!o_.only.empty() && label.find(o_.only) == std::string::npos) return;
    const bench::Measured best = bench::best_of(rt_, parallel_, o_, make_driver);
    const double units_per_s = static_cast<double>(best.units) / best.wall;
    const double events_per_s = units_per_s * static_cast<double>(events_per_unit);
    const double ns_per_event = 1e9 / events_per_s;
    if (label == kTaskBaseline) task_ns_ = ns_per_event;
    fmt::print("{:<28} {:>10} {:>13.0f} {:>9.1f} {:>6.0f} {:>6}\n", label,
               is_run ? fmt::format("{:.0f}", units_per_s) : "-", events_per_s, ns_per_event,
               100 * best.cpu / best.wall,
               task_ns_ > 0 ? fmt::format("{:.1f}", ns_per_event / task_ns_) : "-");
  }

  static constexpr std::string_view kTaskBaseline = "baseline/runtime-task";

 private:
  runtime::Runtime& rt_;
  const Options& o_;
  std::size_t parallel_;
  double task_ns_ = 0;
};

int run_bench(const Options& o) {
  std::shared_ptr<runtime::Runtime> rt = bench::start_runtime();
  const std::size_t workers = rt->worker_count();
  const std::size_t parallel = o.parallel != 0 ? o.parallel : workers;

  fmt::print("engine_events: worker threads {}, hardware_concurrency {}, runs at once {}, {}{}\n",
             workers, std::thread::hardware_concurrency(), parallel,
             o.runs != 0 ? fmt::format("{} runs per driver", o.runs)
                         : fmt::format("{} s per scenario", o.seconds),
             o.repeat > 1 ? fmt::format(", best of {}", o.repeat) : "");

  Table table(*rt, o, parallel);
  // Baselines: one unit is one task, counted as one event.
  table.row(std::string(Table::kTaskBaseline), 1, false, drive_tasks);
  table.row("baseline/asio-coroutine", 1, false, drive_coroutines);

  for (Shape shape : {Shape::Chain, Shape::Loop}) {
    for (Payload payload : {Payload::Native, Payload::Dynamic}) {
      for (bool publish : {false, true}) {
        const Scenario s{shape, payload, publish, shape == Shape::Chain ? o.steps : o.ticks};
        const std::string label = s.label();
        if (!o.only.empty() && label.find(o.only) == std::string::npos) continue;
        auto workflow = build(s);
        table.row(label, s.routed_per_run(), true,
                  [&](Clock::time_point until, std::uint64_t runs) {
                    return drive(workflow, until, runs, s.final_count());
                  });
      }
    }
  }
  rt->shutdown_background();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return vornek::bench::guarded_main("engine_events", [&] {
    return run_bench(vornek::bench::parse_options<Options>(argc, argv, kUsage));
  });
}
