/*
 * Prints, clones and writes the answer to an input request. The response is copied into each clone
 * and each JSON form, so neither depends on this event afterwards.
 */
#include "events/input_response_event.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fatal.hpp"
#include "events/debug_text.hpp"

namespace vornek::events {

InputResponseEvent::InputResponseEvent(std::string request_id, JsonValue response)
    : request_id_(std::move(request_id)), response_(std::move(response)) {}

std::string InputResponseEvent::fmt() const {
  return fmt::format("InputResponseEvent {{ request_id: {}, response: {} }}",
                     detail::debug_string(request_id_), detail::debug_json(response()));
}

EventBox InputResponseEvent::clone_boxed() const {
  return std::make_unique<InputResponseEvent>(*this);
}

JsonValue InputResponseEvent::to_json() const {
  try {
    // A null response still gets its key: id "a" with no value gives
    // {"request_id":"a","response":null}.
    return JsonValue{{"request_id", request_id_}, {"response", response()}};
  } catch (...) {
    fatal("InputResponseEvent serialization should never fail");
  }
}

}  // namespace vornek::events
