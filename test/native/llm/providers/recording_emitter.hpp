#pragma once
// A usage emitter that keeps every event it is given, for the tests of the usage-recording
// model wrappers.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "llm/usage_emitter.hpp"

namespace vornek::llm::testing {

class RecordingEmitter : public UsageEmitter {
 public:
  std::string debug_string() const override { return "RecordingEmitter"; }
  void emit(UsageEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  //! The events given so far, in order.
  std::vector<UsageEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<UsageEvent> events_;
};

}  // namespace vornek::llm::testing
