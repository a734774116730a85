#pragma once
// Captures the events of the code under test as one line each: "LEVEL target message" and then
// " name=value" per field (texts in double quotes). Installs a subscriber with the given filter
// for its lifetime.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../telemetry/test_support.hpp"
#include "telemetry/global.hpp"
#include "telemetry/layer.hpp"

namespace vornek::llm::testing {

class EventLineLayer : public telemetry::Layer {
 public:
  explicit EventLineLayer(std::shared_ptr<telemetry::testing::Journal> journal)
      : journal_(std::move(journal)) {}
  void on_event(const telemetry::Event& event, const telemetry::Context&) override {
    std::string line = std::string(telemetry::level_name(event.metadata.level)) + " " +
                       std::string(event.metadata.target) + " " + std::string(event.message);
    for (const telemetry::Field& f : event.fields) {
      line += " " + std::string(f.name) + "=";
      switch (f.value.kind()) {
        case telemetry::FieldValue::Kind::Text:
          line += "\"" + std::string(f.value.as_text()) + "\"";
          break;
        case telemetry::FieldValue::Kind::UInt:
          line += std::to_string(f.value.as_uint());
          break;
        case telemetry::FieldValue::Kind::Int:
          line += "int:" + std::to_string(f.value.as_int());
          break;
        default:
          line += "?";
      }
    }
    journal_->add(std::move(line));
  }

 private:
  std::shared_ptr<telemetry::testing::Journal> journal_;
};

//! Events at `filter` or more important, captured while it lives. Make it before the runtime
//! that runs the code under test, so that no task emits while the subscriber is swapped.
class EventCapture {
 public:
  explicit EventCapture(std::string_view filter = "debug")
      : journal_(std::make_shared<telemetry::testing::Journal>()),
        subscriber_(make_subscriber(filter, journal_)),
        guard_(subscriber_) {}

  //! The lines captured since the last take.
  std::vector<std::string> take() { return journal_->take(); }

 private:
  static std::shared_ptr<telemetry::Subscriber> make_subscriber(
      std::string_view filter, const std::shared_ptr<telemetry::testing::Journal>& journal) {
    auto subscriber =
        telemetry::testing::make_subscriber(filter, std::make_shared<telemetry::testing::Lines>());
    subscriber->set_exporter_layer(std::make_unique<EventLineLayer>(journal));
    return subscriber;
  }

  std::shared_ptr<telemetry::testing::Journal> journal_;
  std::shared_ptr<telemetry::Subscriber> subscriber_;
  telemetry::ScopedDefaultSubscriber guard_;
};

}  // namespace vornek::llm::testing
