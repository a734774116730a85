#pragma once
// Helpers of the telemetry tests: a layer that writes down what it is told, and subscribers
// whose lines and clock the test controls.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/global.hpp"
#include "telemetry/layer.hpp"
#include "telemetry/subscriber.hpp"

namespace vornek::telemetry::testing {

//! What a RecordingLayer saw, shared with the test so that it outlives the layer.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  bool destroyed = false;

  void add(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(entries, {});
  }
};

//! Writes each notification as "kind name" (span notifications name the span, events give their
//! message and the name of their span or "-").
class RecordingLayer : public Layer {
 public:
  explicit RecordingLayer(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  ~RecordingLayer() override { journal_->destroyed = true; }

  std::function<Interest(const Metadata&)> interest_fn;
  std::function<bool(const Metadata&)> enabled_fn;
  std::optional<MaxLevel> hint;

  Interest register_callsite(const Metadata& metadata) override {
    return interest_fn ? interest_fn(metadata) : Interest::Always;
  }
  bool enabled(const Metadata& metadata, const Context&) override {
    return enabled_fn ? enabled_fn(metadata) : true;
  }
  std::optional<MaxLevel> max_level_hint() const override { return hint; }

  void on_new_span(const NewSpan& span, SpanId, const Context& context) override {
    journal_->add("new " + std::string(span.metadata.name) +
                  " parent=" + name_of(span.parent, context));
  }
  void on_record(SpanId id, std::span<const Field> values, const Context& context) override {
    std::string entry = "record " + name_of(id, context);
    for (const auto& field : values) entry += " " + std::string(field.name);
    journal_->add(entry);
  }
  void on_follows_from(SpanId id, SpanId cause, const Context& context) override {
    journal_->add("follows " + name_of(id, context) + " " + name_of(cause, context));
  }
  void on_event(const Event& event, const Context& context) override {
    journal_->add("event " + std::string(event.message) + " span=" + name_of(event.span, context));
  }
  void on_enter(SpanId id, const Context& context) override {
    journal_->add("enter " + name_of(id, context));
  }
  void on_exit(SpanId id, const Context& context) override {
    journal_->add("exit " + name_of(id, context));
  }
  void on_close(SpanId id, const Context& context) override {
    journal_->add("close " + name_of(id, context));
  }

 private:
  static std::string name_of(SpanId id, const Context& context) {
    auto span = context.span(id);
    return span ? std::string(span->name()) : "-";
  }
  std::shared_ptr<Journal> journal_;
};

//! Lines a subscriber wrote, shared with the test.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;

  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

//! 2024-05-01T12:00:00.000042Z, the time stamp of every line of a test subscriber.
inline std::chrono::system_clock::time_point fixed_time() {
  using namespace std::chrono;
  return sys_days{year{2024} / May / 1} + 12h + microseconds{42};
}

//! A subscriber with the given filter whose lines go to `lines` with a fixed time stamp.
inline std::shared_ptr<Subscriber> make_subscriber(std::string_view filter,
                                                   std::shared_ptr<Lines> lines,
                                                   bool colour = false) {
  SubscriberOptions options;
  auto parsed = LogFilter::parse(filter);
  if (!parsed) throw std::runtime_error(parsed.error().message());
  options.filter = std::move(*parsed);
  options.console.colour = colour;
  options.console.clock = fixed_time;
  options.console.writer = [lines](std::string_view line) {
    std::lock_guard lock(lines->mutex);
    lines->lines.emplace_back(line);
  };
  return std::make_shared<Subscriber>(std::move(options));
}

//! The lines that a test subscriber with `filter` wrote while `f()` ran as the default.
template <class F>
std::vector<std::string> lines_logged_during(std::string_view filter, F&& f) {
  auto lines = std::make_shared<Lines>();
  {
    ScopedDefaultSubscriber guard(make_subscriber(filter, lines));
    std::forward<F>(f)();
  }
  return lines->take();
}

}  // namespace vornek::telemetry::testing
