#pragma once
// Records each span as it closes, as "LEVEL target: name field=value ...", for the span tables of
// the memory back-ends.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../telemetry/test_support.hpp"
#include "telemetry/global.hpp"
#include "telemetry/layer.hpp"
#include "telemetry/recorded_field.hpp"

namespace vornek::memory::testing {

class ClosedSpans final : public telemetry::Layer {
 public:
  explicit ClosedSpans(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}

  void on_close(telemetry::SpanId id, const telemetry::Context& context) override {
    auto span = context.span(id);
    if (!span) return;
    std::string line =
        std::string(span->metadata().level == telemetry::Level::Info ? "INFO" : "?") + " " +
        std::string(span->metadata().target) + ": " + std::string(span->name());
    span->with_fields([&](const std::vector<telemetry::RecordedField>& fields) {
      for (const auto& field : fields) line += " " + field.name + "=" + field.value.text();
    });
    std::lock_guard lock(mutex_);
    out_->push_back(std::move(line));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<std::vector<std::string>> out_;
};

//! A subscriber that records the spans closed while the returned guard lives into `lines`.
inline std::unique_ptr<telemetry::ScopedDefaultSubscriber> record_closed_spans(
    std::shared_ptr<std::vector<std::string>> lines) {
  auto subscriber =
      telemetry::testing::make_subscriber("info", std::make_shared<telemetry::testing::Lines>());
  subscriber->set_exporter_layer(std::make_unique<ClosedSpans>(std::move(lines)));
  return std::make_unique<telemetry::ScopedDefaultSubscriber>(subscriber);
}

}  // namespace vornek::memory::testing
