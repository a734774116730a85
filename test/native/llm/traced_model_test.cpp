// The traced model wrapper: the fields of its "llm.complete" and "llm.stream" spans as an
// exporter layer sees them when the span closes, that the wrapped call runs inside the span on
// every resumption, and that a disabled level leaves the call untouched.

#include "llm/traced_model.hpp"

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../runtime/async_support.hpp"
#include "../telemetry/test_support.hpp"
#include "runtime/time.hpp"
#include "telemetry/global.hpp"
#include "telemetry/trace.hpp"

namespace traced_model_test {

namespace {

using namespace std::chrono_literals;
using namespace vornek::llm;
using vornek::runtime::Awaitable;
using vornek::runtime::testing::eventually;
using vornek::runtime::testing::make_runtime;
using vornek::runtime::testing::value_of;
namespace telemetry = vornek::telemetry;

// One span as it was when it closed: name, target, level, parent name and its fields as
// "name=value" (texts in double quotes, unsigned numbers bare).
struct ClosedSpan {
  std::string name;
  std::string target;
  telemetry::Level level;
  // Holds "-" when the span had no parent.
  std::string parent;
  std::vector<std::string> fields;
};

// Kinds other than text and unsigned get a "?" after the equals sign, so a field recorded with the
// wrong type fails the comparison even when its digits are right.
std::string field_line(const telemetry::RecordedField& field) {
  const auto& value = field.value;
  switch (value.kind()) {
    case telemetry::FieldValue::Kind::Text:
      return field.name + "=\"" + value.text() + "\"";
    case telemetry::FieldValue::Kind::UInt:
      return field.name + "=" + value.text();
    default:
      return field.name + "=?" + value.text();
  }
}

// Spans and events arrive on whichever thread runs the task, while the test reads from its own.
// The mutex therefore guards both lists, and the readers return copies instead of references.
class CaptureLayer : public telemetry::Layer {
 public:
  void on_close(telemetry::SpanId id, const telemetry::Context& context) override {
    // The span's data is copied out here, at closing time, since the tests look at it later. A
    // span the context cannot find is skipped.
    auto span = context.span(id);
    if (!span) return;
    ClosedSpan closed{std::string(span->name()),
                      std::string(span->metadata().target),
                      span->metadata().level,
                      "-",
                      {}};
    if (auto parent = context.span(span->parent())) closed.parent = std::string(parent->name());
    span->with_fields([&](const std::vector<telemetry::RecordedField>& fields) {
      for (const auto& field : fields) closed.fields.push_back(field_line(field));
    });
    // Taken only once the snapshot is complete, so the layer's mutex is not held while calling
    // into the span or the context.
    std::lock_guard lock(mutex_);
    closed_.push_back(std::move(closed));
  }
  void on_event(const telemetry::Event& event, const telemetry::Context& context) override {
    // Records which span the event belonged to, "-" for none; this is how the tests see whether
    // code after a wait is still inside the span.
    auto span = context.span(event.span);
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event.message) + " in " +
                      (span ? std::string(span->name()) : "-"));
  }

  std::vector<ClosedSpan> closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  //! Waits until a span named `name` has closed; the wrapped call's task may let go of its
  //! reference a moment after the caller has its result.
  std::optional<ClosedSpan> wait_closed(const std::string& name) {
    // If several spans share the name, the last one closed wins. The result stays empty when none
    // turned up, so callers assert on it before reading it.
    std::optional<ClosedSpan> found;
    eventually([&] {
      for (auto& span : closed())
        if (span.name == name) found = span;
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<ClosedSpan> closed_;
  std::vector<std::string> events_;
};

// A subscriber at `filter` whose exporter slot holds a capture layer, current while it lives.
// Made before the runtime, so that no task emits while the default changes.
class SpanCapture {
 public:
  explicit SpanCapture(std::string_view filter)
      : subscriber_(telemetry::testing::make_subscriber(
            filter, std::make_shared<telemetry::testing::Lines>())) {
    auto layer = std::make_unique<CaptureLayer>();
    // The raw pointer has to be taken before the move hands ownership to the subscriber; it stays
    // usable because this object also holds the subscriber.
    layer_ = layer.get();
    subscriber_->set_exporter_layer(std::move(layer));
    // Becomes the default only after the layer is in place, so no span can pass before there is
    // something to capture it.
    guard_.emplace(subscriber_);
  }
  CaptureLayer& layer() { return *layer_; }

 private:
  std::shared_ptr<telemetry::Subscriber> subscriber_;
  CaptureLayer* layer_ = nullptr;
  // Optional, so that it can be filled at the end of the constructor. Being the last member it is
  // destroyed first, which ends the default before this object lets go of the subscriber.
  std::optional<telemetry::ScopedDefaultSubscriber> guard_;
};

// The wrapped model: answers with a fixed outcome after a wait on the runtime's timer, counts
// the reads of its id, and logs and opens a span before and after the wait, as a provider does.
class ProbeModel : public CompletionModel, public std::enable_shared_from_this<ProbeModel> {
 public:
  // Serves both calls: complete() returns it as it is, while stream() looks only at whether it is
  // an error.
  std::expected<ModelResponse, LlmError> outcome = ModelResponse{};
  std::chrono::milliseconds delay{5};
  // Mutable because model_id() is const, and atomic because the wrapper may read the id on a
  // runtime thread.
  mutable std::atomic<int> id_reads{0};

  std::string model_id() const override {
    ++id_reads;
    return "probe-1";
  }
  Awaitable<std::expected<ModelResponse, LlmError>> complete(ModelRequest) override {
    // Passing a shared pointer into a static coroutine keeps the model alive in the coroutine's
    // frame across the wait. The model must therefore be owned by a shared_ptr, as make_shared
    // does in each test.
    return answer(shared_from_this());
  }
  Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> stream(
      ModelRequest) override {
    return open_stream(shared_from_this());
  }

 private:
  class EmptyStream : public CompletionStream {
    Awaitable<std::optional<CompletionStreamItem>> next() override { co_return std::nullopt; }
  };

  // The wait between the two events forces a suspension, so the second event and the span run
  // after a resumption, possibly on another thread. The span is opened and closed at once, only to
  // record its parent. Everything is at WARN, so it passes both filters used below.
  static Awaitable<void> provider_work(std::chrono::milliseconds delay) {
    VORNEK_WARN("probe", "before the wait");
    co_await vornek::runtime::sleep(delay);
    VORNEK_WARN("probe", "after the wait");
    { auto inner = VORNEK_SPAN(telemetry::Level::Warn, "probe", "probe.work"); }
  }
  static Awaitable<std::expected<ModelResponse, LlmError>> answer(
      std::shared_ptr<ProbeModel> self) {
    co_await provider_work(self->delay);
    co_return self->outcome;
  }
  static Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> open_stream(
      std::shared_ptr<ProbeModel> self) {
    co_await provider_work(self->delay);
    if (!self->outcome) co_return std::unexpected(self->outcome.error());
    std::unique_ptr<CompletionStream> stream = std::make_unique<EmptyStream>();
    co_return stream;
  }
};

// kInputMessages spells out these two messages as JSON; a change to either has to be made in both.
ModelRequest question() {
  ModelRequest request;
  request.messages.push_back(
      ChatMessage{ChatRole::System, MessageContent(std::string("be brief"))});
  request.messages.push_back(ChatMessage{ChatRole::User, MessageContent(std::string("hi"))});
  return request;
}

// A coroutine with the model as a by-value parameter, so the frame holds a reference until the
// call is done.
Awaitable<std::expected<ModelResponse, LlmError>> complete_once(
    std::shared_ptr<TracedModel> model) {
  auto call = model->complete(question());
  // An asio awaitable can only be moved, so a named one needs std::move to be awaited.
  auto outcome = co_await std::move(call);
  co_return outcome;
}

// duration_ms varies from run to run: its line is compared by name alone.
std::vector<std::string> without_duration_value(std::vector<std::string> fields) {
  // The entry is shortened and not removed, so its presence and its place in the order are still
  // checked.
  for (auto& field : fields)
    if (field.starts_with("duration_ms=")) field = "duration_ms";
  return fields;
}

// Order matters, since the field lists are compared as whole vectors. "acme" is the label given to
// TracedModel::create and "probe-1" is the wrapped model's id; each is recorded under several
// names.
const std::vector<std::string> kCreationFields = {"provider=\"acme\"",
                                                  "model=\"probe-1\"",
                                                  "openinference.span.kind=\"LLM\"",
                                                  "gen_ai.system=\"acme\"",
                                                  "gen_ai.request.model=\"probe-1\"",
                                                  "llm.model_name=\"probe-1\""};
// The inner quotes are not escaped because field_line() puts its own quotes around the raw text.
const std::string kInputMessages =
    R"(llm.input_messages="[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}]")";

std::vector<std::string> creation_and(std::vector<std::string> more) {
  std::vector<std::string> all = kCreationFields;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// The counts differ from one another, so a value recorded under the wrong name is noticed. The
// reasoning and cached counts, 3 and 2, appear in no expected field.
ModelResponse full_response(std::string content) {
  ModelResponse response;
  response.content = std::move(content);
  response.usage = TokenUsage{.prompt_tokens = 11,
                              .completion_tokens = 7,
                              .total_tokens = 18,
                              .reasoning_tokens = 3,
                              .cached_input_tokens = 2};
  response.finish_reason = "stop";
  return response;
}

// Each of 11 and 7 is expected under three names, the total of 18 under one.
const std::vector<std::string> kUsageFields = {"prompt_tokens=11",
                                               "completion_tokens=7",
                                               "total_tokens=18",
                                               "gen_ai.usage.input_tokens=11",
                                               "gen_ai.usage.output_tokens=7",
                                               "llm.token_count.prompt=11",
                                               "llm.token_count.completion=7"};
const std::vector<std::string> kFinishFields = {"finish_reason=\"stop\"",
                                                "gen_ai.response.finish_reasons=\"stop\""};

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace

// The rows fix the field order: creation fields, input messages if capturing, duration, usage,
// finish reason, then output text if capturing. What the response lacks is left out instead of
// being recorded empty, and a failed call still gets its duration.
TEST(TracedModel, CompleteSpanFieldTable) {
  ModelResponse bare;
  ModelResponse silent = full_response("");
  // Absent content, unlike an empty string, is the case where capture is on but no output field
  // may appear.
  silent.content.reset();
  struct Case {
    const char* name;
    std::expected<ModelResponse, LlmError> outcome;
    bool capture;
    std::vector<std::string> fields;
  };
  // The output text is recorded as a JSON string, so hello shows two pairs of quotes: one from the
  // JSON and one from field_line(). The escapes row checks that quotes, backslashes and newlines
  // are encoded.
  const std::vector<Case> cases = {
      {"everything, capture on", full_response("hello"), true,
       creation_and(concat({{kInputMessages, "duration_ms"},
                            kUsageFields,
                            kFinishFields,
                            {R"(llm.output_messages=""hello"")"}}))},
      {"everything, capture off", full_response("hello"), false,
       creation_and(concat({{"duration_ms"}, kUsageFields, kFinishFields}))},
      {"no usage, no finish reason", bare, false, creation_and({"duration_ms"})},
      {"capture on, no text content", silent, true,
       creation_and(concat({{kInputMessages, "duration_ms"}, kUsageFields, kFinishFields}))},
      {"escapes in the output text", full_response("say \"x\"\\\nend"), true,
       creation_and(concat({{kInputMessages, "duration_ms"},
                            kUsageFields,
                            kFinishFields,
                            {R"(llm.output_messages=""say \"x\"\\\nend"")"}}))},
      {"a failed call keeps its creation fields", std::unexpected(LlmError::request("boom")), true,
       creation_and({kInputMessages, "duration_ms"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second directive lets the INFO span through for the telemetry target while everything
    // else stays at WARN. Each row has its own capture, so spans of earlier rows cannot be found
    // by the wait.
    SpanCapture capture("warn,vornek_telemetry=info");
    auto runtime = make_runtime();
    auto inner = std::make_shared<ProbeModel>();
    inner->outcome = c.outcome;
    auto model = TracedModel::create(inner, "acme", c.capture);
    auto outcome = value_of(*runtime, complete_once(model));
    ASSERT_EQ(outcome.has_value(), c.outcome.has_value());
    if (outcome) {
      // Tracing must hand back the provider's answer unchanged, including the counts that no field
      // shows.
      EXPECT_EQ(*outcome, *c.outcome);
    } else {
      EXPECT_EQ(outcome.error().message(), c.outcome.error().message());
    }
    auto span = capture.layer().wait_closed("llm.complete");
    ASSERT_TRUE(span);
    EXPECT_EQ(span->target, "vornek_telemetry::spans");
    EXPECT_EQ(span->level, telemetry::Level::Info);
    EXPECT_EQ(without_duration_value(span->fields), c.fields);
    // The id fills several fields but may be read only once per call.
    EXPECT_EQ(inner->id_reads.load(), 1);
  }
}

// With four workers and a 20 ms wait, the provider may resume on a different thread from the one
// it started on. The span has to be entered again on each resumption for the later event and the
// inner span to land in it.
TEST(TracedModel, ProviderWorkIsInsideTheSpanOnEveryResumption) {
  SpanCapture capture("warn,vornek_telemetry=info");
  auto runtime = make_runtime(4);
  auto inner = std::make_shared<ProbeModel>();
  inner->delay = 20ms;
  auto model = TracedModel::create(inner, "acme", false);
  // The lambda captures nothing and takes the model as a parameter: parameters live in the
  // coroutine's frame, whereas captures would live in the lambda object.
  auto outer =
      [](std::shared_ptr<TracedModel> model) -> Awaitable<std::expected<ModelResponse, LlmError>> {
    auto call = model->complete(question());
    auto outcome = co_await std::move(call);
    // Emitted in the caller's coroutine after the result is back, so it must show "-"; a span
    // still entered on this thread would leak into it.
    VORNEK_WARN("probe", "after the call");
    co_return outcome;
  };
  ASSERT_TRUE(value_of(*runtime, outer(model)));
  auto work = capture.layer().wait_closed("probe.work");
  ASSERT_TRUE(work);
  EXPECT_EQ(work->parent, "llm.complete");
  EXPECT_EQ(capture.layer().events(),
            (std::vector<std::string>{"before the wait in llm.complete",
                                      "after the wait in llm.complete", "after the call in -"}));
}

// This span covers opening the stream, not reading it, so no usage, finish reason or output field
// is expected, even with capture on. A failed opening records the same fields as a successful one.
TEST(TracedModel, StreamSpanEndsWhenTheStreamIsHandedBack) {
  struct Case {
    const char* name;
    bool fails;
    bool capture;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"opened, capture on", false, true, creation_and({kInputMessages, "duration_ms"})},
      {"opened, capture off", false, false, creation_and({"duration_ms"})},
      {"failed to open", true, true, creation_and({kInputMessages, "duration_ms"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpanCapture capture("warn,vornek_telemetry=info");
    auto runtime = make_runtime();
    auto inner = std::make_shared<ProbeModel>();
    // Gives the duration a known lower bound, checked at the end of the row.
    inner->delay = 30ms;
    if (c.fails) inner->outcome = std::unexpected(LlmError::request("no stream"));
    auto model = TracedModel::create(inner, "acme", c.capture);
    auto open = [](std::shared_ptr<TracedModel> model)
        -> Awaitable<std::expected<std::unique_ptr<CompletionStream>, LlmError>> {
      auto call = model->stream(question());
      auto opened = co_await std::move(call);
      co_return opened;
    };
    auto opened = value_of(*runtime, open(model));
    ASSERT_EQ(opened.has_value(), !c.fails);
    if (c.fails) {
      EXPECT_EQ(opened.error().message(), "request failed: no stream");
    }
    // Closed while the stream is still unread and held.
    auto span = capture.layer().wait_closed("llm.stream");
    ASSERT_TRUE(span);
    EXPECT_EQ(span->target, "vornek_telemetry::spans");
    EXPECT_EQ(without_duration_value(span->fields), c.fields);
    const auto duration = std::ranges::find_if(
        span->fields, [](const std::string& f) { return f.starts_with("duration_ms="); });
    ASSERT_NE(duration, span->fields.end());
    // 12 is the length of "duration_ms=", so only the digits are parsed. There is no upper bound,
    // because a busy machine can only make the time longer.
    EXPECT_GE(std::stoull(duration->substr(12)), 30u);
  }
}

// Without the telemetry directive the INFO span is disabled, even though capture is on. The
// wrapper must then be invisible to the provider's own tracing and to the result.
TEST(TracedModel, AtWarnNoSpanAndTheCallIsUnchanged) {
  SpanCapture capture("warn");
  auto runtime = make_runtime();
  auto inner = std::make_shared<ProbeModel>();
  inner->outcome = full_response("hello");
  auto model = TracedModel::create(inner, "acme", true);
  EXPECT_EQ(model->model_id(), "probe-1");
  // The direct model_id() call above already counted, so the later check compares against this
  // figure. complete() still reads the id once, even with no span to put it in.
  const int reads_before = inner->id_reads.load();
  auto outcome = value_of(*runtime, complete_once(model));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, full_response("hello"));
  EXPECT_EQ(inner->id_reads.load(), reads_before + 1);
  // Only the provider's own WARN span and events arrive, outside any span.
  const auto closed = capture.layer().closed();
  // No waiting is needed: the provider closes its span before it returns the outcome, so it is
  // recorded by the time the result arrives.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].name, "probe.work");
  EXPECT_EQ(closed[0].parent, "-");
  EXPECT_EQ(capture.layer().events(),
            (std::vector<std::string>{"before the wait in -", "after the wait in -"}));
  // ProbeModel overrides neither accessor, and both come back null through the wrapper.
  EXPECT_EQ(model->http_client(), nullptr);
  EXPECT_EQ(model->shared_setting(), nullptr);
}

}  // namespace traced_model_test
