/*
 * Drives a telemetry subscriber through the logging macros and checks what reaches its two
 * outputs, the console writer and the single slot for an exporter layer. Each test builds the
 * subscriber with make_subscriber, which fixes the clock and captures the printed lines, and makes
 * it the default through a ScopedDefaultSubscriber, because the macros name no subscriber
 * themselves. The layers are small probes that record, count, throw or emit again. Captures are
 * read with take(), which empties them, so a later check sees only what came after. The global
 * allocation functions are replaced as well, to count allocations per thread.
 */
#include "telemetry/subscriber.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>

#include "telemetry/display.hpp"
#include "telemetry/global.hpp"
#include "telemetry/trace.hpp"
#include "test_support.hpp"

// Counts the allocations of the calling thread, to prove that disabled callsites make none. The
// replacement serves the whole test binary; it only counts.
namespace subscriber_test {
namespace {
// Needs no lock, since a thread sees only its own count. It starts from a constant, so operator
// new may use it even before main begins.
thread_local long allocations = 0;
}
}  // namespace subscriber_test
void* operator new(std::size_t size) {
  ++subscriber_test::allocations;
  // malloc(0) may return null, which would be mistaken for exhaustion here, so a request for 0
  // bytes asks for 1.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The library's nothrow form (std::stable_sort's temporary buffer uses it) must come from here
// too: a sanitizer's own version would pair its allocation with the free() below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++subscriber_test::allocations;
  return std::malloc(size == 0 ? 1 : size);
}
// g++ sees free() meet a pointer from operator new once these are inlined; here they pair up.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
// Runs, among other uses, when a constructor throws inside a new (std::nothrow) expression; the
// block came from malloc and goes back the same way.
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace subscriber_test {

using namespace vornek::telemetry;
using vornek::telemetry::testing::Journal;
using vornek::telemetry::testing::Lines;
using vornek::telemetry::testing::make_subscriber;
using vornek::telemetry::testing::RecordingLayer;

namespace {

// As a macro argument this raises the count only if the macro evaluates it, so a count of 0 shows
// that the event was refused before its message was built.
std::string_view counted_message(int& evaluations) {
  ++evaluations;
  return "built";
}

TEST(TracingSubscriber, DisabledCallsitesAllocateNothingAndNeverReachTheLayer) {
  const char* filters[] = {
      "warn",                     // refused by the maximum level alone
      "vornek_other=trace",       // refused by the callsite's cached interest
      "",                         // set but empty: nothing at all
      "warn,[other.span]=trace",  // refused by the span test, each time
  };
  for (const char* filter : filters) {
    SCOPED_TRACE(filter);
    auto lines = std::make_shared<Lines>();
    auto journal = std::make_shared<Journal>();
    auto subscriber = make_subscriber(filter, lines);
    subscriber->set_exporter_layer(std::make_unique<RecordingLayer>(journal));
    ScopedDefaultSubscriber guard(subscriber);

    int evaluations = 0;
    // Read after the set-up, whose make_shared and make_unique calls allocate, so the difference
    // covers the loop alone. That includes the EXPECT_TRUE in the loop, which must not allocate
    // while it passes.
    long before = allocations;
    // Three rounds hold the first pass through a callsite and the repeated ones alike to zero.
    for (int i = 0; i < 3; ++i) {
      auto span = VORNEK_SPAN(Level::Info, "vornek_llm", "llm.complete", field("n", i));
      auto entered = span.enter();
      span.record("n", 2);
      VORNEK_INFO("vornek_llm", counted_message(evaluations), field("i", i));
      VORNEK_EVENT_IN(span, Level::Info, "vornek_llm", "in span");
      EXPECT_TRUE(span.is_disabled());
    }
    long made = allocations - before;

    EXPECT_EQ(made, 0);
    EXPECT_EQ(evaluations, 0);
    EXPECT_TRUE(journal->take().empty());
    EXPECT_TRUE(lines->take().empty());
    EXPECT_EQ(subscriber->registry().open_count(), 0u);
  }
}

// Follows two spans through their whole life. A span closes when its last handle is gone and no
// child is open any more, so parent, which loses its one handle first, is reported closed last.
TEST(TracingSubscriber, LayerSeesEveryNotificationInOrder) {
  auto lines = std::make_shared<Lines>();
  auto journal = std::make_shared<Journal>();
  auto subscriber = make_subscriber("trace", lines);
  subscriber->set_exporter_layer(std::make_unique<RecordingLayer>(journal));
  ScopedDefaultSubscriber guard(subscriber);

  auto parent = VORNEK_SPAN(Level::Info, "t", "parent");
  auto child = VORNEK_SPAN_IN(parent, Level::Info, "t", "child", field("k", 1));
  {
    auto entered = child.enter();
    VORNEK_INFO("t", "hello");
    child.record("k", 2);
  }
  child.follows_from(parent);
  auto copy = child;
  parent = Span();  // the child holds its parent open
  child = Span();   // the copy holds the child open
  // No close entry may appear yet: both variables have been reset, but copy still refers to the
  // child and the child to its parent, hence the 2 open spans below.
  EXPECT_EQ(journal->take(), (std::vector<std::string>{
                                 "new parent parent=-",
                                 "new child parent=parent",
                                 "enter child",
                                 "event hello span=child",
                                 "record child k",
                                 "exit child",
                                 "follows child parent",
                             }));
  EXPECT_EQ(subscriber->registry().open_count(), 2u);

  copy = Span();  // the child closes, then its parent
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"close child", "close parent"}));
  EXPECT_EQ(subscriber->registry().open_count(), 0u);
}

TEST(TracingSubscriber, ExporterLayerIsReplacedAndTheOldOneCleanedUp) {
  auto lines = std::make_shared<Lines>();
  auto first = std::make_shared<Journal>();
  auto second = std::make_shared<Journal>();
  auto subscriber = make_subscriber("info", lines);
  ScopedDefaultSubscriber guard(subscriber);

  VORNEK_INFO("t", "empty slot");
  subscriber->set_exporter_layer(std::make_unique<RecordingLayer>(first));
  VORNEK_INFO("t", "one");
  subscriber->set_exporter_layer(std::make_unique<RecordingLayer>(second));
  // Set by the RecordingLayer destructor, so the old layer is already gone when set_exporter_layer
  // returns.
  EXPECT_TRUE(first->destroyed);
  VORNEK_INFO("t", "two");

  EXPECT_EQ(first->take(), std::vector<std::string>{"event one span=-"});
  EXPECT_EQ(second->take(), std::vector<std::string>{"event two span=-"});
  EXPECT_EQ(lines->take().size(), 3u);  // the console prints whatever the slot holds
}

// A layer's answers count for the console too: what it refuses is not printed either. The filter
// stays at info throughout, so each change in the printed lines comes from the layer in the slot.
TEST(TracingSubscriber, LayerRefusalsAndHintsApplyToTheWholeSubscriber) {
  auto lines = std::make_shared<Lines>();
  auto journal = std::make_shared<Journal>();
  auto subscriber = make_subscriber("info", lines);
  ScopedDefaultSubscriber guard(subscriber);
  // One lambda, so the same three callsites are hit each time. Interest cached for them has to be
  // worked out anew after a swap, or the later expectations would fail.
  auto emit = [] {
    VORNEK_WARN("vornek::secret", "secret");
    VORNEK_WARN("vornek::open", "open");
    VORNEK_ERROR("vornek::open", "error");
  };
  // Cuts the message out of a printed line: it starts after the last space, and the length leaves
  // out the final newline, so a line ending in "WARN vornek::open: open" gives "open". This works
  // for messages of one word without fields.
  auto messages = [&] {
    std::vector<std::string> out;
    for (const auto& line : lines->take())
      out.push_back(line.substr(line.rfind(' ') + 1, line.size() - line.rfind(' ') - 2));
    return out;
  };

  auto refusing = std::make_unique<RecordingLayer>(journal);
  refusing->interest_fn = [](const Metadata& m) {
    return m.target == "vornek::secret" ? Interest::Never : Interest::Always;
  };
  subscriber->set_exporter_layer(std::move(refusing));
  emit();
  EXPECT_EQ(messages(), (std::vector<std::string>{"open", "error"}));

  auto asking = std::make_unique<RecordingLayer>(journal);
  auto allow = std::make_shared<std::atomic<bool>>(false);
  // Sometimes leaves the verdict open at registration, so enabled() is asked for each event.
  // Flipping allow therefore lets all three through without another set_exporter_layer call.
  asking->interest_fn = [](const Metadata&) { return Interest::Sometimes; };
  asking->enabled_fn = [allow](const Metadata&) { return allow->load(); };
  subscriber->set_exporter_layer(std::move(asking));
  emit();
  EXPECT_TRUE(messages().empty());
  *allow = true;
  emit();
  EXPECT_EQ(messages(), (std::vector<std::string>{"secret", "open", "error"}));

  // A hint of Error is stricter than the filter's info, so both warnings go and the error stays.
  auto hinting = std::make_unique<RecordingLayer>(journal);
  hinting->hint = MaxLevel::Error;
  subscriber->set_exporter_layer(std::move(hinting));
  emit();
  EXPECT_EQ(messages(), std::vector<std::string>{"error"});

  // A layer without demands brings all three back, so the hint went away with the layer that gave
  // it.
  subscriber->set_exporter_layer(std::make_unique<RecordingLayer>(journal));
  emit();
  EXPECT_EQ(messages(), (std::vector<std::string>{"secret", "open", "error"}));
}

// The selector turns on a span by name and field value, and with it the debug events inside. The
// span for r-2 and the event outside any span are left with warn, which refuses both.
TEST(TracingSubscriber, SpanSelectorEnablesTheSpanAndWhatHappensInside) {
  auto lines = std::make_shared<Lines>();
  auto journal = std::make_shared<Journal>();
  auto subscriber = make_subscriber("warn,[workflow.run{run_id=r-1}]=debug", lines);
  subscriber->set_exporter_layer(std::make_unique<RecordingLayer>(journal));
  ScopedDefaultSubscriber guard(subscriber);

  // At the end of a round entered is destroyed before run, which gives exit and then close. The
  // r-2 round leaves no journal entry, since a disabled span is not announced to the layer.
  for (std::string_view id : {"r-1", "r-2"}) {
    auto run = VORNEK_SPAN(Level::Info, "vornek::core", "workflow.run", field("run_id", id));
    EXPECT_EQ(run.is_disabled(), id != "r-1");
    auto entered = run.enter();
    VORNEK_DEBUG("vornek::core", "inside");
  }
  VORNEK_DEBUG("vornek::core", "outside");

  EXPECT_EQ(lines->take(), std::vector<std::string>{
                               "2024-05-01T12:00:00.000042Z DEBUG workflow.run{run_id=\"r-1\"}: "
                               "vornek::core: inside\n"});
  EXPECT_EQ(journal->take(),
            (std::vector<std::string>{"new workflow.run parent=-", "enter workflow.run",
                                      "event inside span=workflow.run", "exit workflow.run",
                                      "close workflow.run"}));
}

// Keeps a per-span count of the events seen inside each span in the span's extensions.
class CountingLayer : public Layer {
 public:
  // A type of its own, because Extensions holds one value per type: a bare int would collide with
  // another int kept for the same span.
  struct EventCount {
    int events = 0;
  };
  explicit CountingLayer(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  // The record has to be placed here, before the span can hold events: the two methods below use
  // it without a null check.
  void on_new_span(const NewSpan&, SpanId id, const Context& context) override {
    context.span(id)->with_extensions([](Extensions& e) { e.insert(EventCount{}); });
  }
  void on_event(const Event& event, const Context& context) override {
    // An event outside any span finds none here and is not counted.
    if (auto span = context.span(event.span))
      span->with_extensions([](Extensions& e) { ++e.get<EventCount>()->events; });
  }
  void on_close(SpanId id, const Context& context) override {
    // The span and its extensions can still be looked up during on_close, so the total is read at
    // the last moment.
    auto span = context.span(id);
    int events = span->with_extensions([](Extensions& e) {
      EXPECT_EQ(e.get<std::string>(), nullptr);
      return e.get<EventCount>()->events;
    });
    journal_->add(std::string(span->name()) + " saw " + std::to_string(events));
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// b is declared last and so closes first: 2 events for b, then 1 for a.
TEST(TracingSubscriber, LayersKeepPerSpanRecordsInExtensions) {
  auto lines = std::make_shared<Lines>();
  auto journal = std::make_shared<Journal>();
  auto subscriber = make_subscriber("trace", lines);
  subscriber->set_exporter_layer(std::make_unique<CountingLayer>(journal));
  ScopedDefaultSubscriber guard(subscriber);
  {
    auto a = VORNEK_SPAN(Level::Info, "t", "a");
    auto b = VORNEK_SPAN(Level::Info, "t", "b");
    VORNEK_EVENT_IN(a, Level::Info, "t", "1");
    VORNEK_EVENT_IN(b, Level::Info, "t", "2");
    VORNEK_EVENT_IN(b, Level::Info, "t", "3");
  }
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"b saw 2", "a saw 1"}));

  Extensions extensions;
  extensions.insert(std::string("text"));
  extensions.insert(1);
  extensions.insert(2);  // replaces the int
  EXPECT_EQ(*extensions.get<int>(), 2);
  EXPECT_TRUE(extensions.remove<int>());
  EXPECT_FALSE(extensions.remove<int>());
  EXPECT_EQ(*extensions.get<std::string>(), "text");
}

// Its overrides are private, yet they are reached, since the calls go through Layer's virtual
// functions.
class ThrowingLayer : public Layer {
  void on_new_span(const NewSpan&, SpanId, const Context&) override {
    throw std::runtime_error("x");
  }
  void on_event(const Event&, const Context&) override { throw std::runtime_error("x"); }
};

// An exception from a layer must reach neither the caller of the macro nor the console output: the
// span stays enabled, and the line still carries its name, "s: t: still printed".
TEST(TracingSubscriber, AFailingLayerDoesNotBreakTheCaller) {
  auto lines = std::make_shared<Lines>();
  auto subscriber = make_subscriber("trace", lines);
  subscriber->set_exporter_layer(std::make_unique<ThrowingLayer>());
  ScopedDefaultSubscriber guard(subscriber);
  auto span = VORNEK_SPAN(Level::Info, "t", "s");
  EXPECT_FALSE(span.is_disabled());
  auto entered = span.enter();
  VORNEK_INFO("t", "still printed");
  EXPECT_EQ(lines->take(),
            std::vector<std::string>{"2024-05-01T12:00:00.000042Z  INFO s: t: still printed\n"});
}

struct LogsWhileShown {};

}  // namespace
}  // namespace subscriber_test

// Stands outside subscriber_test because a specialisation belongs to fmt's namespace, and before
// the test that displays a value because it must be declared ahead of its first use.
template <>
struct fmt::formatter<subscriber_test::LogsWhileShown> : fmt::formatter<std::string_view> {
  auto format(const subscriber_test::LogsWhileShown&, fmt::format_context& ctx) const {
    // Fires while a field of the outer event is being formatted, so the subscriber is entered
    // again in the middle of its own work.
    VORNEK_WARN("t", "from display");
    return fmt::format_to(ctx.out(), "shown");
  }
};

namespace subscriber_test {
namespace {

// The check for "outer" ends the recursion: the event emitted here does not match it.
class EmittingLayer : public Layer {
  void on_event(const Event& event, const Context&) override {
    if (event.message == "outer") VORNEK_WARN("t", "from layer");
  }
};

TEST(TracingSubscriber, EventsEmittedWhileHandlingAnEventArePrintedWhole) {
  auto lines = std::make_shared<Lines>();
  auto subscriber = make_subscriber("trace", lines);
  subscriber->set_exporter_layer(std::make_unique<EmittingLayer>());
  ScopedDefaultSubscriber guard(subscriber);
  LogsWhileShown value;
  VORNEK_WARN("t", "outer", field("v", display(value)));
  // The layer is told before the outer line is formatted, so its event comes first. Formatting v
  // then emits the second, and the outer line is written in one piece once its field is done.
  EXPECT_EQ(lines->take(), (std::vector<std::string>{
                               "2024-05-01T12:00:00.000042Z  WARN t: from layer\n",
                               "2024-05-01T12:00:00.000042Z  WARN t: from display\n",
                               "2024-05-01T12:00:00.000042Z  WARN t: outer v=shown\n",
                           }));
}

// The counter is shared by the successive layers, so the total carries on over a swap. It is
// atomic because on_event runs on several threads at once.
class CountingEventsLayer : public Layer {
 public:
  explicit CountingEventsLayer(std::shared_ptr<std::atomic<int>> seen) : seen_(std::move(seen)) {}
  void on_event(const Event&, const Context&) override { ++*seen_; }

 private:
  std::shared_ptr<std::atomic<int>> seen_;
};

// Swaps the layer 50 times while 4 threads emit 500 events each. The count must be 2000 exactly,
// so an event may meet the old or the new layer, but not neither and not both.
TEST(TracingSubscriber, EventsFromManyThreadsWhileTheLayerIsSwapped) {
  auto lines = std::make_shared<Lines>();
  auto seen = std::make_shared<std::atomic<int>>(0);
  auto subscriber = make_subscriber("info", lines);
  subscriber->set_exporter_layer(std::make_unique<CountingEventsLayer>(seen));
  ScopedDefaultSubscriber guard(subscriber);

  constexpr int kThreads = 4;
  constexpr int kEvents = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEvents; ++i) {
        auto span = VORNEK_SPAN(Level::Info, "t", "work", field("thread", t));
        auto entered = span.enter();
        VORNEK_INFO("t", "event", field("i", i));
      }
    });
  }
  for (int swap = 0; swap < 50; ++swap)
    subscriber->set_exporter_layer(std::make_unique<CountingEventsLayer>(seen));
  // The workers emit through this test's default subscriber, so they must be done before the
  // totals are read and before guard goes out of scope.
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(seen->load(), kThreads * kEvents);
  auto printed = lines->take();
  ASSERT_EQ(printed.size(), static_cast<std::size_t>(kThreads * kEvents));
  for (const auto& line : printed) {
    ASSERT_TRUE(line.starts_with("2024-05-01T12:00:00.000042Z  INFO work{thread=")) << line;
    // Exactly one newline in each captured line means that no two threads' output ran together.
    ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  }
  EXPECT_EQ(subscriber->registry().open_count(), 0u);
}

}  // namespace

}  // namespace subscriber_test
