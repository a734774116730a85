// The span journal: the layer behind it sees every notification in the order it was sent, with
// the time and thread it was sent at, after the fact and on another thread; a full journal
// loses whole spans only, and counts each of them once.
#include "telemetry/span_journal.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/display.hpp"
#include "telemetry/global.hpp"
#include "telemetry/recorded_field.hpp"
#include "telemetry/trace.hpp"
#include "test_support.hpp"

namespace span_journal_test {

using namespace vornek::telemetry;
using namespace std::chrono_literals;
using vornek::telemetry::testing::Lines;
using vornek::telemetry::testing::make_subscriber;

namespace {

std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::uint64_t wall_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::int64_t this_tid() {
  return static_cast<std::int64_t>(::syscall(SYS_gettid));
}

std::string fields_text(std::span<const Field> fields) {
  std::string text;
  for (const Field& field : fields) {
    text += " " + std::string(field.name) + "=";
    append_value_text(field.value, text);
  }
  return text;
}

// One notification as the deferred layer saw it.
struct Seen {
  std::string what;  // "kind name ...": parents by name, fields as text
  SpanId span = 0;
  SpanId parent = 0;  // new spans
  NotificationStamp stamp;  // without the thread's name, which is only the call's to read
  std::string thread_name;
  std::string layer;  // the tag of the layer that saw it
};

// What the deferred layer saw, shared with the test; `gate` holds the first new span named
// "gate" until it is opened.
struct Tape {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> seen;
  bool destroyed = false;  // a layer of the tape
  int layers_destroyed = 0;
  bool gate_open = true;
  bool at_gate = false;

  std::vector<Seen> all() {
    std::lock_guard lock(mutex);
    return seen;
  }
  void open_gate() {
    std::lock_guard lock(mutex);
    gate_open = true;
    changed.notify_all();
  }
  bool wait(auto predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, predicate);
  }
};

// The closes the deferred layer has seen so far (with the tape's lock held, or once it is still).
std::size_t closes_seen(const Tape& tape) {
  std::size_t count = 0;
  for (const Seen& seen : tape.seen) count += seen.what.starts_with("close ");
  return count;
}

class TapeLayer final : public Layer {
 public:
  explicit TapeLayer(std::shared_ptr<Tape> tape, std::string tag = {})
      : tape_(std::move(tape)), tag_(std::move(tag)) {}
  ~TapeLayer() override {
    std::lock_guard lock(tape_->mutex);
    tape_->destroyed = true;
    ++tape_->layers_destroyed;
    tape_->changed.notify_all();
  }

  void on_new_span(const NewSpan& span, SpanId id, const Context& context) override {
    if (span.metadata.name == "gate") {
      std::unique_lock lock(tape_->mutex);
      tape_->at_gate = true;
      tape_->changed.notify_all();
      tape_->changed.wait(lock, [&] { return tape_->gate_open; });
    }
    add(context, id, span.parent,
        "new " + std::string(span.metadata.name) + " parent=" + name_of(span.parent, context) +
            fields_text(span.fields));
  }
  void on_record(SpanId id, std::span<const Field> values, const Context& context) override {
    add(context, id, 0, "record " + name_of(id, context) + fields_text(values));
  }
  void on_event(const Event& event, const Context& context) override {
    add(context, event.span, 0,
        "event " + std::string(event.message) + " span=" + name_of(event.span, context) +
            fields_text(event.fields));
  }
  void on_enter(SpanId id, const Context& context) override {
    add(context, id, 0, "enter " + name_of(id, context));
  }
  void on_exit(SpanId id, const Context& context) override {
    add(context, id, 0, "exit " + name_of(id, context));
  }
  // A closing span is still readable, with every field recorded on it.
  void on_close(SpanId id, const Context& context) override {
    std::string fields;
    if (auto span = context.span(id)) {
      span->with_fields([&](const std::vector<RecordedField>& recorded) {
        for (const RecordedField& field : recorded)
          fields += " " + field.name + "=" + field.value.text();
      });
    }
    add(context, id, 0, "close " + name_of(id, context) + fields);
  }

 private:
  static std::string name_of(SpanId id, const Context& context) {
    auto span = context.span(id);
    return span ? std::string(span->name()) : "-";
  }
  void add(const Context& context, SpanId span, SpanId parent, std::string what) {
    NotificationStamp stamp{context.steady_ns(), context.wall_ns(), context.thread(),
                            context.span_times()};
    // The name points into the journal's chunk, which is reused once the replay is done.
    std::string thread_name(stamp.thread.name);
    stamp.thread.name = {};
    std::lock_guard lock(tape_->mutex);
    tape_->seen.push_back(
        Seen{std::move(what), span, parent, stamp, std::move(thread_name), tag_});
    tape_->changed.notify_all();
  }
  std::shared_ptr<Tape> tape_;
  const std::string tag_;
};

// What the tests start from: a subscriber that takes every level, the thread's default while
// the test runs, and the tape that the layers behind its journals write.
class SpanJournal : public ::testing::Test {
 protected:
  std::shared_ptr<Subscriber> subscriber = make_subscriber("trace", std::make_shared<Lines>());
  ScopedDefaultSubscriber guard{subscriber};
  std::shared_ptr<Tape> tape = std::make_shared<Tape>();
};

// The spans a journal reported lost, by name: report() is the journal's `lost`, called on its
// threads; counts() what was reported so far.
class LostSpans {
 public:
  std::function<void(const Metadata&)> report() const {
    return [state = state_](const Metadata& metadata) {
      std::lock_guard lock(state->mutex);
      ++state->counts[std::string(metadata.name)];
    };
  }
  std::map<std::string, int> counts() const {
    std::lock_guard lock(state_->mutex);
    return state_->counts;
  }

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, int> counts;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A journal that fills up soon: `chunks` chunks of `chunk_bytes`, a replay due every `closes`
// closes, its lost spans counted in `lost`.
JournalSettings small_journal(std::size_t closes, std::size_t chunks, std::size_t chunk_bytes,
                              const LostSpans& lost) {
  JournalSettings settings;
  settings.replay_after_closes = closes;
  settings.chunk_bytes = chunk_bytes;
  settings.byte_limit = chunks * chunk_bytes;
  settings.lost = lost.report();
  return settings;
}

}  // namespace

TEST_F(SpanJournal, PassesEachNotificationOnInOrderAsItWasSent) {
  JournalSettings settings;
  settings.replay_after_closes = 1000;  // nothing is replayed unless the test asks
  DeferredLayer deferred = defer_layer(std::make_unique<TapeLayer>(tape), settings);
  subscriber->set_exporter_layer(std::move(deferred.layer));

  // Each step is one notification, timed on both clocks; steps are apart, so that a time taken
  // at the wrong step shows.
  struct Window {
    std::int64_t steady_from, steady_to;
    std::uint64_t wall_from, wall_to;
  };
  std::vector<Window> windows;
  auto step = [&](auto&& notify) {
    std::this_thread::sleep_for(2ms);
    Window window{steady_now(), 0, wall_now(), 0};
    notify();
    window.steady_to = steady_now();
    window.wall_to = wall_now();
    windows.push_back(window);
  };
  const std::int64_t main_tid = this_tid();
  std::int64_t other_tid = 0;
  {
    Span run, child;
    step([&] {
      run = VORNEK_SPAN(Level::Info, "t", "run", field("run_id", "r1"), field("shown", display(42)));
    });
    step([&] { subscriber->enter(run.id()); });
    step([&] { VORNEK_INFO("t", "hello", field("n", 7)); });
    step([&] {
      std::thread([&] {
        ::pthread_setname_np(::pthread_self(), "journal.other");
        other_tid = this_tid();
        child = VORNEK_SPAN_IN(run, Level::Info, "t", "step", field("step_name", "s"));
      }).join();
    });
    step([&] { child.record({field("status", "ok"), field("duration_ms", 1.5)}); });
    step([&] { subscriber->exit(run.id()); });
    step([&] { child = Span(); });
    step([&] { run = Span(); });
  }
  const std::int64_t before_replay = steady_now();
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(tape->all().empty());  // nothing reached the layer on the notifying threads
  deferred.replay();

  const std::vector<std::string> expected = {
      "new run parent=- run_id=r1 shown=42",
      "enter run",
      "event hello span=run n=7",
      "new step parent=run step_name=s",
      "record step status=ok duration_ms=1.5",
      "exit run",
      "close step step_name=s status=ok duration_ms=1.5",
      "close run run_id=r1 shown=42",
  };
  const std::vector<Seen> seen = tape->all();
  ASSERT_EQ(seen.size(), expected.size());
  ASSERT_EQ(windows.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(seen[i].what, expected[i]);
    if (seen[i].what.starts_with("record")) continue;  // records carry no time of their own
    EXPECT_GE(seen[i].stamp.steady_ns, windows[i].steady_from);
    EXPECT_LE(seen[i].stamp.steady_ns, windows[i].steady_to);
    EXPECT_LT(seen[i].stamp.steady_ns, before_replay);
    // Enter and exit infer their system time from the steady clock: allow for a little skew.
    const std::uint64_t skew = seen[i].what.starts_with("e") ? 1'000'000 : 0;
    EXPECT_GE(seen[i].stamp.wall_ns + skew, windows[i].wall_from);
    EXPECT_LE(seen[i].stamp.wall_ns, windows[i].wall_to + skew);
  }
  EXPECT_EQ(seen[0].stamp.thread.id, main_tid);
  EXPECT_EQ(seen[3].stamp.thread.id, other_tid);
  char main_name[16] = {};
  ::pthread_getname_np(::pthread_self(), main_name, sizeof main_name);
  EXPECT_EQ(seen[0].thread_name, main_name);
  EXPECT_EQ(seen[3].thread_name, "journal.other");
  EXPECT_EQ(seen[3].parent, seen[0].span);

  // Ended with something still written down: the journal passes it on, then lets the layer go.
  { auto last = VORNEK_SPAN(Level::Info, "t", "last"); }
  subscriber->set_exporter_layer(nullptr);
  ASSERT_TRUE(tape->wait([&] { return tape->destroyed; }));
  const std::vector<Seen> after = tape->all();
  ASSERT_EQ(after.size(), expected.size() + 2);
  EXPECT_EQ(after[expected.size()].what, "new last parent=-");
  EXPECT_EQ(after[expected.size() + 1].what, "close last");
  deferred.replay();  // the journal has ended: nothing happens
}

// Summed on the sending side, a span's busy and idle time partition its life exactly, from its
// creation to its close: busy from the first enter not matched by an exit, on any thread, to
// the exit that matches the last. The sums go on from one journal to the one that takes its
// place. Sleeps give each part a lower bound; the partition's exactness shows any part counted
// on the wrong side.
TEST_F(SpanJournal, SumsEachSpansBusyAndIdleTimeAcrossThreadsAndJournals) {
  JournalSettings settings;
  settings.passes.enter_exit = false;
  settings.passes.span_times = true;
  settings.replay_after_closes = 1000;
  DeferredLayer first = defer_layer(std::make_unique<TapeLayer>(tape, "first"), settings);
  DeferredLayer second = defer_layer(std::make_unique<TapeLayer>(tape, "second"), settings);
  subscriber->set_exporter_layer(std::move(first.layer));

  {
    Span timed = VORNEK_SPAN(Level::Info, "t", "timed");
    Span never_entered = VORNEK_SPAN(Level::Info, "t", "never.entered");
    std::this_thread::sleep_for(20ms);  // idle 20
    {
      auto outer = timed.enter();
      std::this_thread::sleep_for(10ms);
      { auto inner = timed.enter(); }  // a nested exit leaves the span entered
      std::this_thread::sleep_for(10ms);
      // Entered and left on another thread meanwhile: still busy.
      std::thread([&] {
        auto there = timed.enter();
        std::this_thread::sleep_for(10ms);
      }).join();
      std::this_thread::sleep_for(10ms);
    }                                   // busy 40
    std::this_thread::sleep_for(20ms);  // idle 20
    {
      auto entered = timed.enter();
      subscriber->set_exporter_layer(std::move(second.layer));
      std::this_thread::sleep_for(20ms);
    }                                   // busy 20, counted on from the first journal's sums
    std::this_thread::sleep_for(10ms);  // idle 10
  }
  first.replay();
  ASSERT_TRUE(tape->wait([&] { return tape->layers_destroyed == 1; }));
  second.replay();

  std::map<std::string, Seen> news, closes;
  for (const Seen& one : tape->all()) {
    if (one.what.starts_with("new "))
      news.emplace(one.what.substr(4, one.what.find(' ', 4) - 4), one);
    if (one.what.starts_with("close ")) closes.emplace(one.what.substr(6), one);
  }
  ASSERT_EQ(closes.size(), 2u);
  for (const char* name : {"timed", "never.entered"}) {
    SCOPED_TRACE(name);
    const Seen& close = closes.at(name);
    EXPECT_EQ(close.layer, "second");
    ASSERT_TRUE(close.stamp.times.has_value());
    EXPECT_EQ(close.stamp.times->busy_ns + close.stamp.times->idle_ns,
              close.stamp.steady_ns - news.at(name).stamp.steady_ns);
  }
  EXPECT_GE(closes.at("timed").stamp.times->busy_ns, 60'000'000);
  EXPECT_GE(closes.at("timed").stamp.times->idle_ns, 50'000'000);
  EXPECT_EQ(closes.at("never.entered").stamp.times->busy_ns, 0);
}

// The replay thread is held inside a replay while a long-lived span, and spans with children,
// records and events under it, are written into a journal of four small chunks. Every span
// either reaches the layer's close whole, under the parent it was made under, or is counted
// lost, once; and once the replay has caught up, spans reach the layer whole again.
TEST_F(SpanJournal, AFullJournalLosesWholeSpansAndCountsEachOnce) {
  LostSpans lost;
  const JournalSettings settings = small_journal(1, 4, 512, lost);
  DeferredLayer deferred = defer_layer(std::make_unique<TapeLayer>(tape), settings);
  subscriber->set_exporter_layer(std::move(deferred.layer));

  tape->gate_open = false;
  { auto gate = VORNEK_SPAN(Level::Info, "t", "gate"); }
  ASSERT_TRUE(tape->wait([&] { return tape->at_gate; }));

  constexpr int kSpans = 40;
  std::map<std::string, int> made;
  Span outer = VORNEK_SPAN(Level::Info, "t", "outer", field("phase", 1));
  ++made["outer"];
  auto make_tree = [&](int i) {
    auto parent = VORNEK_SPAN_IN(outer, Level::Info, "t", "parent", field("i", i));
    parent.record({field("done", true)});
    {
      auto child = VORNEK_SPAN_IN(parent, Level::Info, "t", "child", field("i", i));
      VORNEK_EVENT_IN(child, Level::Info, "t", "inside", field("i", i));
    }
    made["parent"] += 1;
    made["child"] += 1;
  };
  for (int i = 0; i < kSpans; ++i) make_tree(i);
  tape->open_gate();
  deferred.replay();
  // Caught up, with the outer span given up if its record was lost: what is made under it now
  // is lost with it, or goes out whole if it was not.
  for (int i = kSpans; i < kSpans + 3; ++i) make_tree(i);
  outer.record({field("phase", 2)});
  outer = Span();
  {
    auto root = VORNEK_SPAN(Level::Info, "t", "parent", field("i", -1));
    root.record({field("done", true)});
    auto child = VORNEK_SPAN_IN(root, Level::Info, "t", "child", field("i", -1));
    VORNEK_EVENT_IN(child, Level::Info, "t", "inside", field("i", -1));
  }
  deferred.replay();

  // By span: what reached the layer.
  struct Whole {
    std::string name;
    std::string started_as;
    SpanId parent = 0;
    bool started = false, recorded = false, closed = false;
  };
  std::map<SpanId, Whole> spans;
  for (const Seen& seen : tape->all()) {
    Whole& span = spans[seen.span];
    if (seen.what.starts_with("new ")) {
      span.started = true;
      span.name = seen.what.substr(4, seen.what.find(' ', 4) - 4);
      span.parent = seen.parent;
      span.started_as = seen.what;
    }
    if (seen.what.starts_with("record parent done=true") || seen.what.starts_with("event inside"))
      span.recorded = true;
    if (seen.what.starts_with("close ")) span.closed = true;
  }
  std::map<std::string, int> delivered;
  for (const auto& [id, span] : spans) {
    SCOPED_TRACE(span.name + " " + std::to_string(id));
    ASSERT_TRUE(span.started);
    // A span given up after its start never closes at the layer (it is counted lost instead).
    if (!span.closed) continue;
    ++delivered[span.name];
    if (span.name == "gate" || span.name == "outer") continue;
    EXPECT_TRUE(span.recorded);
    // Never made a root in place of a lost parent: the parent is one this test made.
    if (span.started_as.ends_with(" i=-1") && span.name == "parent") {
      EXPECT_EQ(span.parent, 0u);
      continue;
    }
    ASSERT_NE(span.parent, 0u);
    auto parent = spans.find(span.parent);
    if (span.name == "child") {
      ASSERT_NE(parent, spans.end());
      EXPECT_EQ(parent->second.name, "parent");
    } else if (parent != spans.end()) {
      EXPECT_EQ(parent->second.name, "outer");
    }
  }
  made["parent"] += 1;  // the root at the end, a "parent" without one
  made["child"] += 1;
  {
    auto lost_counts = lost.counts();
    for (const char* name : {"outer", "parent", "child"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(delivered[name] + lost_counts[name], made[name]);
    }
    EXPECT_EQ(delivered["gate"], 1);
    EXPECT_GT(lost_counts["parent"], 0);  // the journal did fill up
    EXPECT_GT(delivered["parent"], 1);
    // The last tree, made after the journal had caught up and outside the lost span, went out.
    int last_tree = 0;
    for (const auto& [id, span] : spans) last_tree += span.started_as.ends_with(" i=-1");
    EXPECT_EQ(last_tree, 2);
  }
  subscriber->set_exporter_layer(nullptr);
}

// Threads make trees of spans against a journal of a few small chunks, while another thread
// replays it now and then and the layer behind it is slow: every span either reaches the layer
// whole (created under its own parent, on its own thread, every record and event before its
// close) or is counted lost, once.
TEST_F(SpanJournal, ConcurrentWritersAndReplaysLoseOnlyWholeSpans) {
  LostSpans lost;
  const JournalSettings settings = small_journal(7, 8, 256, lost);
  DeferredLayer deferred = defer_layer(std::make_unique<TapeLayer>(tape), settings);
  subscriber->set_exporter_layer(std::move(deferred.layer));

  struct Made {
    std::string name;
    SpanId parent;
    std::int64_t tid;
  };
  std::mutex made_mutex;
  std::map<SpanId, Made> made;
  constexpr int kThreads = 4, kTrees = 150;
  std::atomic<bool> writing{true};
  std::thread replayer([&] {
    while (writing.load()) {
      deferred.replay();
      std::this_thread::sleep_for(50us);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::int64_t tid = this_tid();
      for (int i = 0; i < kTrees; ++i) {
        auto root = VORNEK_SPAN(Level::Info, "t", "root", field("t", t), field("i", i));
        auto entered = root.enter();
        root.record({field("done", true)});
        auto child = VORNEK_SPAN_IN(root, Level::Info, "t", "child", field("shown", display(i)));
        VORNEK_EVENT_IN(child, Level::Info, "t", "inside", field("i", i));
        child.record({field("late", i)});
        {
          std::lock_guard lock(made_mutex);
          made[root.id()] = Made{"root", 0, tid};
          made[child.id()] = Made{"child", root.id(), tid};
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing = false;
  replayer.join();
  subscriber->set_exporter_layer(nullptr);
  ASSERT_TRUE(tape->wait([&] { return tape->destroyed; }));

  struct Whole {
    int started = 0, closed = 0, notes = 0;
    bool note_after_close = false;
    SpanId parent = 0;
    std::int64_t tid = 0;
    std::string close;
  };
  std::map<SpanId, Whole> spans;
  for (const Seen& seen : tape->all()) {
    Whole& span = spans[seen.span];
    if (seen.what.starts_with("new ")) {
      ++span.started;
      span.parent = seen.parent;
      span.tid = seen.stamp.thread.id;
    } else if (seen.what.starts_with("close ")) {
      ++span.closed;
      span.close = seen.what;
    } else if (seen.what.starts_with("record ") || seen.what.starts_with("event ")) {
      if (span.closed) span.note_after_close = true;
      ++span.notes;
    }
  }
  std::map<std::string, int> delivered, count;
  for (const auto& [id, m] : made) {
    ++count[m.name];
    auto found = spans.find(id);
    if (found == spans.end() || found->second.closed == 0) continue;
    const Whole& span = found->second;
    SCOPED_TRACE(m.name + " " + std::to_string(id));
    ++delivered[m.name];
    EXPECT_EQ(span.started, 1);
    EXPECT_EQ(span.closed, 1);
    EXPECT_FALSE(span.note_after_close);
    EXPECT_EQ(span.parent, m.parent);
    EXPECT_EQ(span.tid, m.tid);
    if (m.name == "root") {
      EXPECT_EQ(span.notes, 1);  // its record
    } else {
      EXPECT_EQ(span.notes, 2);  // the event and the record
      EXPECT_EQ(span.close.find("late="), span.close.rfind("late="));
      EXPECT_NE(span.close.find(" late="), std::string::npos) << span.close;
    }
  }
  auto lost_counts = lost.counts();
  for (const char* name : {"root", "child"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(count[name], kThreads * kTrees);
    EXPECT_EQ(delivered[name] + lost_counts[name], count[name]);
  }
  EXPECT_GT(delivered["child"], 0);
}

// A notification that finds the journal full costs the span it belongs to, not a span that sent
// nothing while the journal was full: a run open but quiet through the overflow still goes out
// whole once the journal has room again.
TEST_F(SpanJournal, AFullJournalCostsOnlyTheSpansWhoseNotificationsItLost) {
  LostSpans lost;
  const JournalSettings settings = small_journal(1, 4, 512, lost);
  DeferredLayer deferred = defer_layer(std::make_unique<TapeLayer>(tape), settings);
  subscriber->set_exporter_layer(std::move(deferred.layer));

  Span quiet = VORNEK_SPAN(Level::Info, "t", "quiet");
  Span busy = VORNEK_SPAN(Level::Info, "t", "busy");
  deferred.replay();
  tape->gate_open = false;
  { auto gate = VORNEK_SPAN(Level::Info, "t", "gate"); }
  ASSERT_TRUE(tape->wait([&] { return tape->at_gate; }));
  for (int i = 0; i < 200; ++i) busy.record({field("i", i)});  // far more than the journal holds
  tape->open_gate();
  deferred.replay();
  busy = Span();
  quiet.record({field("after", true)});
  quiet = Span();
  deferred.replay();

  auto lost_counts = lost.counts();
  EXPECT_EQ(lost_counts["busy"], 1);
  EXPECT_EQ(lost_counts["quiet"], 0);
  bool quiet_closed = false;
  for (const Seen& seen : tape->all()) quiet_closed |= seen.what == "close quiet after=true";
  EXPECT_TRUE(quiet_closed);
  subscriber->set_exporter_layer(nullptr);
}

// A journal that takes another's place in the exporter slot takes over its spans, as a layer
// found them in the registry before there were journals: a span open across the change reaches
// the new layer with its parent and every field recorded before, and its later children go
// under it. The new journal replays nothing before the old one has replayed its last, also when
// it is replaced in turn first, so the shared mirror sees every notification in the order sent;
// and what the old journal refused or gave up stays lost, counted once.
TEST_F(SpanJournal, AJournalThatTakesAnothersPlaceTakesOverItsSpansInOrder) {
  LostSpans lost;
  const JournalSettings settings = small_journal(1, 2, 512, lost);
  DeferredLayer a = defer_layer(std::make_unique<TapeLayer>(tape, "a"), settings);
  DeferredLayer b = defer_layer(std::make_unique<TapeLayer>(tape, "b"), settings);
  DeferredLayer c = defer_layer(std::make_unique<TapeLayer>(tape, "c"), settings);
  subscriber->set_exporter_layer(std::move(a.layer));

  Span run = VORNEK_SPAN(Level::Info, "t", "run", field("phase", 1));
  a.replay();
  // The first journal's replay thread is held inside a replay; meanwhile one span overflows its
  // journal and the next is refused.
  tape->gate_open = false;
  { auto gate = VORNEK_SPAN(Level::Info, "t", "gate"); }
  ASSERT_TRUE(tape->wait([&] { return tape->at_gate; }));
  Span noisy = VORNEK_SPAN(Level::Info, "t", "noisy");
  for (int i = 0; i < 100; ++i) noisy.record({field("i", i)});
  Span refused = VORNEK_SPAN(Level::Info, "t", "refused");

  subscriber->set_exporter_layer(std::move(b.layer));
  Span orphan = VORNEK_SPAN_IN(refused, Level::Info, "t", "orphan");
  Span step = VORNEK_SPAN_IN(run, Level::Info, "t", "step");
  run.record({field("phase", 2)});
  subscriber->set_exporter_layer(std::move(c.layer));
  step = Span();
  orphan = Span();
  refused = Span();
  noisy = Span();
  run.record({field("phase", 3)});
  run = Span();
  b.replay();
  c.replay();
  auto after_gate = [&] {
    std::vector<std::string> seen;
    bool past = false;
    for (const Seen& one : tape->all()) {
      past |= one.what == "close gate";
      if (past && !one.what.starts_with("record noisy")) seen.push_back(one.layer + ": " + one.what);
    }
    return seen;
  };
  EXPECT_EQ(after_gate(), std::vector<std::string>{});  // the first journal is still replaying

  tape->open_gate();
  ASSERT_TRUE(tape->wait([&] {
    return !tape->seen.empty() && tape->seen.back().what.starts_with("close run");
  }));
  subscriber->set_exporter_layer(nullptr);
  ASSERT_TRUE(tape->wait([&] { return tape->layers_destroyed == 3; }));
  const std::vector<std::string> expected = {
      "a: close gate",
      "a: new noisy parent=-",
      "b: new step parent=run",
      "b: record run phase=2",
      "c: close step",
      "c: record run phase=3",
      "c: close run phase=3",
  };
  EXPECT_EQ(after_gate(), expected);
  auto lost_counts = lost.counts();
  EXPECT_EQ(lost_counts, (std::map<std::string, int>{{"noisy", 1}, {"orphan", 1}, {"refused", 1}}));
}

// Threads make runs with steps while the slot's journal is replaced again and again, a
// successor often before its predecessor has replayed its last: every span reaches one of the
// layers whole, once, under the parent it was made under, and none is lost.
TEST_F(SpanJournal, SpansMadeWhileJournalsReplaceEachOtherGoOutWholeOnce) {
  auto lost = std::make_shared<std::atomic<int>>(0);
  JournalSettings settings;
  settings.replay_after_closes = 16;
  settings.lost = [lost](const Metadata&) { ++*lost; };
  constexpr int kThreads = 4, kTrees = 2000, kSwaps = 100;
  std::atomic<bool> stop{false};
  std::atomic<int> trees{0};
  std::vector<std::vector<std::pair<SpanId, SpanId>>> made(kThreads);  // run and step
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTrees && !stop.load(); ++i) {
        auto run = VORNEK_SPAN(Level::Info, "t", "run", field("t", t));
        auto step = VORNEK_SPAN_IN(run, Level::Info, "t", "step");
        step.record({field("done", true)});
        made[t].emplace_back(run.id(), step.id());
        ++trees;
        std::this_thread::yield();
      }
    });
  }
  while (trees.load() < 50) std::this_thread::yield();
  for (int swap = 0; swap < kSwaps; ++swap) {
    DeferredLayer journal =
        defer_layer(std::make_unique<TapeLayer>(tape, std::to_string(swap)), settings);
    subscriber->set_exporter_layer(std::move(journal.layer));
    std::this_thread::yield();
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  subscriber->set_exporter_layer(nullptr);
  ASSERT_TRUE(tape->wait([&] { return tape->layers_destroyed == kSwaps; }));

  struct Whole {
    int started = 0, closed = 0;
    std::size_t new_at = 0, close_at = 0;
    SpanId parent = 0;
    std::string new_text, close_text;
  };
  std::map<SpanId, Whole> spans;
  const std::vector<Seen> seen = tape->all();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    Whole& span = spans[seen[i].span];
    if (seen[i].what.starts_with("new ")) {
      ++span.started;
      span.new_at = i;
      span.parent = seen[i].parent;
      span.new_text = seen[i].what;
    } else if (seen[i].what.starts_with("close ")) {
      ++span.closed;
      span.close_at = i;
      span.close_text = seen[i].what;
    }
  }
  // The trees made before the first journal took the slot reached none; every other is whole.
  std::size_t whole = 0;
  for (const auto& trees_of_thread : made) {
    for (const auto& [run_id, step_id] : trees_of_thread) {
      const auto run = spans.find(run_id);
      if (run == spans.end() || run->second.started == 0) continue;
      SCOPED_TRACE(run->second.new_text);
      const Whole& step = spans[step_id];
      EXPECT_EQ(run->second.started, 1);
      EXPECT_EQ(run->second.closed, 1);
      EXPECT_EQ(step.started, 1);
      EXPECT_EQ(step.closed, 1);
      EXPECT_EQ(step.parent, run_id);
      EXPECT_EQ(step.new_text, "new step parent=run");
      EXPECT_EQ(step.close_text, "close step done=true");
      EXPECT_LT(run->second.new_at, step.new_at);
      EXPECT_LT(step.new_at, step.close_at);
      EXPECT_LT(step.close_at, run->second.close_at);
      whole += run->second.closed == 1 && step.closed == 1;
    }
  }
  EXPECT_GT(whole, 0u);
  EXPECT_EQ(lost->load(), 0);
}

// Sizes at their edges still make a journal that works: chunks of no size or of one byte, and
// bounds past what 32-bit record sizes allow pass every span on; a bound of nothing keeps no
// span and counts each one lost.
TEST(SpanJournalSizes, AtTheirEdgesStillMakeAWorkingJournal) {
  struct Case {
    const char* name;
    std::size_t chunk_bytes, byte_limit, replay_after_bytes;
    bool kept;
  };
  const Case cases[] = {
      {"chunks of no size", 0, 64 << 20, 1 << 20, true},
      {"chunks of one byte", 1, 64 << 20, 1 << 20, true},
      {"a bound past 4 GiB", 64 * 1024, std::size_t{8} << 30, 1 << 20, true},
      {"no bounds at all", SIZE_MAX, SIZE_MAX, SIZE_MAX, true},
      {"a bound of nothing", 64 * 1024, 0, 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto subscriber = make_subscriber("trace", std::make_shared<Lines>());
    ScopedDefaultSubscriber guard(subscriber);
    auto tape = std::make_shared<Tape>();
    auto lost = std::make_shared<std::atomic<int>>(0);
    JournalSettings settings;
    settings.replay_after_closes = 1000;
    settings.chunk_bytes = c.chunk_bytes;
    settings.byte_limit = c.byte_limit;
    settings.replay_after_bytes = c.replay_after_bytes;
    settings.lost = [lost](const Metadata&) { ++*lost; };
    DeferredLayer deferred = defer_layer(std::make_unique<TapeLayer>(tape), settings);
    subscriber->set_exporter_layer(std::move(deferred.layer));
    for (int i = 0; i < 3; ++i) {
      auto run = VORNEK_SPAN(Level::Info, "t", "run", field("i", i));
      auto step = VORNEK_SPAN_IN(run, Level::Info, "t", "step", field("text", std::string(300, 'x')));
      step.record({field("done", true)});
    }
    deferred.replay();
    std::vector<std::string> closes;
    for (const Seen& seen : tape->all())
      if (seen.what.starts_with("close ")) closes.push_back(seen.what.substr(0, 10));
    if (c.kept) {
      EXPECT_EQ(closes.size(), 6u);
      EXPECT_EQ(lost->load(), 0);
    } else {
      EXPECT_TRUE(closes.empty());
      EXPECT_EQ(lost->load(), 6);
    }
    subscriber->set_exporter_layer(nullptr);
    ASSERT_TRUE(tape->wait([&] { return tape->destroyed; }));
  }
}

// Spans closing on several threads while the replay thread replays: without anyone asking for a
// replay, the replay thread leaves fewer closes than wake it unreplayed (no wake-up is lost
// between a replay taking what was written and the next closes being written).
TEST_F(SpanJournal, TheReplayThreadLeavesLessThanABatchBehind) {
  JournalSettings settings;
  settings.replay_after_closes = 3;
  DeferredLayer deferred = defer_layer(std::make_unique<TapeLayer>(tape), settings);
  subscriber->set_exporter_layer(std::move(deferred.layer));
  constexpr std::size_t kThreads = 4, kSpans = 500;
  std::vector<std::thread> writers;
  for (std::size_t t = 0; t < kThreads; ++t) {
    writers.emplace_back([] {
      for (std::size_t i = 0; i < kSpans; ++i) auto span = VORNEK_SPAN(Level::Info, "t", "s");
    });
  }
  for (auto& writer : writers) writer.join();
  auto closes = [&] { return closes_seen(*tape); };
  EXPECT_TRUE(tape->wait([&] { return closes() + settings.replay_after_closes > kThreads * kSpans; }))
      << closes();
  deferred.replay();
  {
    std::lock_guard lock(tape->mutex);
    EXPECT_EQ(closes(), kThreads * kSpans);
  }
  subscriber->set_exporter_layer(nullptr);
}

// How often a thread has gone to sleep, from the kernel's count of its voluntary switches.
std::uint64_t sleeps_of(std::int64_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:"))
      return std::stoull(line.substr(line.find(':') + 1));
  }
  return 0;
}

std::int64_t thread_named(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string read;
    if (std::getline(comm, read) && read == name) return std::stoll(task.path().filename());
  }
  return 0;
}

// While batches keep coming, the replay thread looks for them of itself; once a few looks in a row
// find none, it sleeps for good (no thread left waking every millisecond), and the next batch's
// sender still wakes it.
TEST_F(SpanJournal, TheReplayThreadLooksForBatchesWhileTheyComeAndSleepsWhenTheyStop) {
  JournalSettings settings;
  settings.replay_after_closes = 2;
  // A name of this run's own: a journal of an earlier repeat may still be on its way out.
  static int runs = 0;
  const std::string name = "looks." + std::to_string(++runs);
  settings.thread_name = name;
  DeferredLayer deferred = defer_layer(std::make_unique<TapeLayer>(tape), settings);
  subscriber->set_exporter_layer(std::move(deferred.layer));
  auto closes = [&] { return closes_seen(*tape); };
  std::int64_t tid = 0;
  for (int i = 0; i < 100 && tid == 0; ++i, std::this_thread::sleep_for(1ms))
    tid = thread_named(name);
  ASSERT_NE(tid, 0);

  // A batch every 2 ms for 40 ms: each goes out, woken for or found.
  for (int batch = 1; batch <= 20; ++batch) {
    for (int i = 0; i < 2; ++i) auto span = VORNEK_SPAN(Level::Info, "t", "s");
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(tape->wait([&] { return closes() == 40; })) << closes();

  // Then nothing: after its last looks the thread sleeps, and nothing wakes it. Its looks are a
  // millisecond apart, so a count that stays put for 50 ms is one of a sleeping thread; a loaded
  // machine may stretch the looks, so the count is given a while to settle.
  std::uint64_t count = sleeps_of(tid);
  ASSERT_GT(count, 0u);  // the count is read
  bool settled = false;
  for (int tries = 0; tries < 40 && !settled; ++tries) {
    std::this_thread::sleep_for(50ms);
    const std::uint64_t now = sleeps_of(tid);
    settled = now == count;
    count = now;
  }
  EXPECT_TRUE(settled) << "still looking after 2 s";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sleeps_of(tid), count);

  // A sender wakes it for the next batch.
  for (int i = 0; i < 2; ++i) auto span = VORNEK_SPAN(Level::Info, "t", "s");
  EXPECT_TRUE(tape->wait([&] { return closes() == 42; })) << closes();
  subscriber->set_exporter_layer(nullptr);
}

// Shown values whose display sends a notification of its own (the first time it is shown), or
// fails.
struct Chatty {
  int* shown;
};
struct Failing {};

}  // namespace span_journal_test

template <>
struct fmt::formatter<span_journal_test::Chatty> : fmt::formatter<std::string_view> {
  auto format(const span_journal_test::Chatty& chatty, fmt::format_context& ctx) const {
    if ((*chatty.shown)++ == 0)
      VORNEK_INFO("t", "inner", vornek::telemetry::field("deep", vornek::telemetry::display(7)));
    return fmt::format_to(ctx.out(), "chatty");
  }
};

template <>
struct fmt::formatter<span_journal_test::Failing> : fmt::formatter<std::string_view> {
  auto format(const span_journal_test::Failing&, fmt::format_context&) const
      -> fmt::format_context::iterator {
    throw std::runtime_error("cannot show");
  }
};

namespace span_journal_test {

// Shown values are rendered on the sending thread before the journal writes: a display that
// sends a notification meanwhile has it written first and whole, with its own shown values,
// and one that fails costs only the notification it was in.
TEST_F(SpanJournal, ShownValuesThatNotifyOrFailLeaveTheOthersWhole) {
  JournalSettings settings;
  settings.replay_after_closes = 1000;
  DeferredLayer deferred = defer_layer(std::make_unique<TapeLayer>(tape), settings);
  subscriber->set_exporter_layer(std::move(deferred.layer));
  {
    auto run = VORNEK_SPAN(Level::Info, "t", "run");
    auto entered = run.enter();
    int shown = 0;
    VORNEK_INFO("t", "outer", field("a", display(Chatty{&shown})), field("b", display(3)));
    VORNEK_INFO("t", "lost", field("c", display(Failing{})));
    VORNEK_INFO("t", "after", field("d", display(4)), field("e", "text"));
  }
  deferred.replay();
  std::vector<std::string> seen;
  for (const Seen& one : tape->all()) seen.push_back(one.what);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "new run parent=-",
                      "enter run",
                      "event inner span=run deep=7",
                      "event outer span=run a=chatty b=3",
                      "event after span=run d=4 e=text",
                      "exit run",
                      "close run",
                  }));
  subscriber->set_exporter_layer(nullptr);
}

}  // namespace span_journal_test
