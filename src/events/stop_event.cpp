#include "events/stop_event.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "codec/record.hpp"
#include "common/fatal.hpp"
#include "events/debug_text.hpp"

namespace vornek::events {

namespace {

// The fields of a stop event as read from JSON.
struct StopFields {
  JsonValue result;
};
constexpr auto codec_record(std::type_identity<StopFields>) {
  using namespace codec::fields;
  return record("StopEvent", field("result", &StopFields::result));
}

}  // namespace

StopEvent::StopEvent(JsonValue result) : result_(std::move(result)) {}

std::expected<StopEvent, EventError> StopEvent::deserialize_from_value(JsonValue value) {
  auto read = codec::from_value<StopFields>(std::move(value));
  if (!read) return std::unexpected(EventError(std::move(read.error())));
  return StopEvent(std::move(read->result));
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
