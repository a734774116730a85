// span_journal: what the span journal's front costs the thread that sends the notifications,
// in nanoseconds per call, with the replay thread replaying into a layer that does nothing. Run
// by hand (scripts/bench span_journal [runs]), never by CI.
//
// A "run" is what one two-step workflow run sends with the OTLP exporter on: three spans with two
// text fields each, five enters and exits, two records of two fields, one event and three
// closes. Each kind is also timed alone, and a layer that does nothing gives the cost of the
// calls themselves.
//
// The figures are warm: the loop keeps the front's code and data in the first-level caches. In a
// workflow run, the code that runs between two notifications evicts them, and the same calls cost
// about three times as much there, most of it in instruction-cache misses (callgrind
// --cache-sim=yes over a run's thread tells how many).

#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "telemetry/callsite.hpp"
#include "telemetry/field.hpp"
#include "telemetry/layer.hpp"
#include "telemetry/registry.hpp"
#include "telemetry/span_journal.hpp"

namespace {

using namespace vornek::telemetry;

class NothingLayer final : public Layer {};

const Metadata kRun{"workflow.run", "bench", Level::Info, CallsiteKind::Span, __FILE__, __LINE__};
const Metadata kStep{"workflow.step", "bench", Level::Info, CallsiteKind::Span, __FILE__, __LINE__};
const Metadata kDone{"event", "bench", Level::Info, CallsiteKind::Event, __FILE__, __LINE__};

struct Sender {
  Layer& layer;
  const Context& context;
  SpanId next = 1;

  SpanId new_span(const Metadata& metadata, SpanId parent, std::string_view a, std::string_view b) {
    const Field fields[] = {field("workflow_name", a), field("run_id", b)};
    const SpanId id = next++;
    layer.on_new_span(NewSpan{metadata, fields, parent}, id, context);
    return id;
  }
  void enter_exit(SpanId id) {
    layer.on_enter(id, context);
    layer.on_exit(id, context);
  }
  void record(SpanId id) {
    const Field fields[] = {field("otel.status_code", "OK"),
                            field("duration_ms", std::uint64_t{3})};
    layer.on_record(id, fields, context);
  }
  void event(SpanId span) {
    layer.on_event(Event{kDone, "workflow completed via StopEvent", {}, span}, context);
  }
  void close(SpanId id) { layer.on_close(id, context); }

  void run() {
    const SpanId run = new_span(kRun, 0, "bench", "6357096a-5dcf-4b72-97d7-243f29a916a6");
    enter_exit(run);
    const SpanId first = new_span(kStep, run, "first", "vornek::StartEvent");
    enter_exit(first);
    record(first);
    close(first);
    enter_exit(run);
    const SpanId second = new_span(kStep, run, "second", "Next");
    enter_exit(second);
    record(second);
    close(second);
    enter_exit(run);
    event(run);
    close(run);
  }
};

template <class F>
double ns_per(long count, F&& body) {
  for (long i = 0; i < count / 10; ++i) body();  // warm-up: chunks taken, branches learnt
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) body();
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / static_cast<double>(count);
}

void measure(std::string_view label, Layer& layer, long runs) {
  Registry registry;
  Context context(registry);
  Sender s{layer, context};
  const double whole = ns_per(runs, [&] { s.run(); });
  const double span = ns_per(runs, [&] { s.close(s.new_span(kStep, 0, "first", "Next")); });
  const SpanId open = s.new_span(kRun, 0, "bench", "open");
  const double enter_exit = ns_per(runs, [&] { s.enter_exit(open); });
  const double record = ns_per(runs, [&] { s.record(open); });
  const double event = ns_per(runs, [&] { s.event(open); });
  s.close(open);
  fmt::print(
      "{:<10} run {:7.1f}   new+close {:6.1f}   enter+exit {:6.1f}   record {:6.1f}   event "
      "{:6.1f}\n",
      label, whole, span, enter_exit, record, event);
}

}  // namespace

int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::atol(argv[1]) : 2'000'000;
  NothingLayer nothing;
  fmt::print("ns per call on the sending thread, {} runs\n", runs);
  measure("no journal", nothing, runs);
  JournalSettings settings;  // as the OTLP exporter's
  settings.passes.follows_from = false;
  settings.passes.enter_exit = false;
  settings.passes.span_times = true;
  DeferredLayer journal = defer_layer(std::make_unique<NothingLayer>(), settings);
  measure("journal", *journal.layer, runs);
  return 0;
}
