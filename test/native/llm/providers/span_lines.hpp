#pragma once
// The spans and events of one provider call as lines, for the span tests of the cloud providers.

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../../runtime/async_support.hpp"
#include "../../telemetry/test_support.hpp"
#include "llm/completion_model.hpp"
#include "telemetry/global.hpp"
#include "telemetry/layer.hpp"
#include "telemetry/level.hpp"
#include "telemetry/recorded_field.hpp"

namespace vornek::llm::testing {

//! Writes each event as "event LEVEL target: message [span] fields" and each span, when it
//! closes, as "span LEVEL target: name fields"; a duration reads "<ms>", being a clock reading.
class SpanTable final : public telemetry::Layer {
 public:
  explicit SpanTable(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}

  void on_event(const telemetry::Event& event, const telemetry::Context& context) override {
    std::string line = "event " + std::string(telemetry::level_name(event.metadata.level)) + " " +
                       std::string(event.metadata.target) + ": " + std::string(event.message);
    if (auto span = context.span(event.span)) line += " [" + std::string(span->name()) + "]";
    for (const auto& field : event.fields) {
      line += " " + std::string(field.name) + "=";
      telemetry::append_value_text(field.value, line);
    }
    add(std::move(line));
  }
  void on_close(telemetry::SpanId id, const telemetry::Context& context) override {
    auto span = context.span(id);
    if (!span) return;
    std::string line = "span " + std::string(telemetry::level_name(span->metadata().level)) + " " +
                       std::string(span->metadata().target) + ": " + std::string(span->name());
    span->with_fields([&](const std::vector<telemetry::RecordedField>& fields) {
      for (const auto& field : fields)
        line +=
            " " + field.name + "=" + (field.name == "duration_ms" ? "<ms>" : field.value.text());
    });
    add(std::move(line));
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    out_->push_back(std::move(line));
  }
  std::mutex mutex_;
  std::shared_ptr<std::vector<std::string>> out_;
};

//! What a `SpanTable` at "debug" writes while `model` answers `request` once: one-shot, or
//! streamed up to the first item (the stream outlives its span, which closes once the status is
//! known).
inline std::vector<std::string> span_lines(runtime::Runtime& rt, CompletionModel& model,
                                           const ModelRequest& request, bool stream) {
  using vornek::runtime::testing::value_of;
  auto lines = std::make_shared<std::vector<std::string>>();
  auto subscriber =
      telemetry::testing::make_subscriber("debug", std::make_shared<telemetry::testing::Lines>());
  subscriber->set_exporter_layer(std::make_unique<SpanTable>(lines));
  {
    telemetry::ScopedDefaultSubscriber guard(subscriber);
    if (stream) {
      auto items = value_of(rt, model.stream(request));
      if (items) (void)value_of(rt, (*items)->next());
    } else {
      (void)value_of(rt, model.complete(request));
    }
  }
  return *lines;
}

}  // namespace vornek::llm::testing
