#include "events/start_event.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fatal.hpp"
#include "events/debug_text.hpp"

namespace vornek::events {

StartEvent::StartEvent(JsonValue data) : data_(std::move(data)) {}

JsonValue StartEvent::take_data() noexcept {
  return data_.take();
}

std::string StartEvent::fmt() const {
  return fmt::format("StartEvent {{ data: {} }}", detail::debug_json(data()));
}

EventBox StartEvent::clone_boxed() const {
  return std::make_unique<StartEvent>(*this);
}

JsonValue StartEvent::to_json() const {
  try {
    return JsonValue{{"data", data()}};
  } catch (...) {
    fatal("StartEvent serialization should never fail");
  }
}

}  // namespace vornek::events
