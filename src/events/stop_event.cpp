#include "events/stop_event.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fatal.hpp"
#include "events/debug_text.hpp"
#include "events/record_reader.hpp"

namespace vornek::events {

StopEvent::StopEvent(JsonValue result) : result_(std::move(result)) {}

std::expected<StopEvent, EventError> StopEvent::deserialize_from_value(const JsonValue& value) {
  static constexpr detail::RecordField fields[] = {{"result", false}};
  auto read = detail::read_record("StopEvent", fields, value);
  if (!read) return std::unexpected(std::move(read.error()));
  return StopEvent(std::move((*read)[0]));
}

std::string StopEvent::fmt() const {
  return fmt::format("StopEvent {{ result: {} }}", detail::debug_json(result()));
}

EventBox StopEvent::clone_boxed() const {
  return std::make_unique<StopEvent>(*this);
}

JsonValue StopEvent::to_json() const {
  try {
    return JsonValue{{"result", result()}};
  } catch (...) {
    fatal("StopEvent serialization should never fail");
  }
}

}  // namespace vornek::events
