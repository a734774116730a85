/*
 * Reads, prints and writes the event that asks for human input. Reading goes through a plain
 * struct with public members, because the event's own fields are private and it has no default
 * constructor; the parts are then moved into a finished event.
 */
#include "events/input_request_event.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "codec/record.hpp"
#include "common/fatal.hpp"
#include "events/debug_text.hpp"

namespace vornek::events {

namespace {

// The fields of an input request as read from JSON.
struct RequestFields {
  std::string request_id;
  std::string prompt;
  JsonValue metadata;
};
// The record goes by the bare name "InputRequestEvent", not by the routed type_name with its
// "vornek::" prefix.
constexpr auto codec_record(std::type_identity<RequestFields>) {
  using namespace codec::fields;
  return record("InputRequestEvent", field("request_id", &RequestFields::request_id),
                field("prompt", &RequestFields::prompt),
                field("metadata", &RequestFields::metadata));
}

}  // namespace

InputRequestEvent::InputRequestEvent(std::string request_id, std::string prompt, JsonValue metadata)
    : request_id_(std::move(request_id)),
      prompt_(std::move(prompt)),
      metadata_(std::move(metadata)) {}

std::expected<InputRequestEvent, EventError> InputRequestEvent::deserialize_from_value(
    const JsonValue& value) {
  auto read = codec::from_value<RequestFields>(value);
  // The codec's error is wrapped whole, so the caller can still ask for its kind as well as its
  // message.
  if (!read) return std::unexpected(EventError(std::move(read.error())));
  return InputRequestEvent(std::move(read->request_id), std::move(read->prompt),
                           std::move(read->metadata));
}

std::string InputRequestEvent::fmt() const {
  return fmt::format("InputRequestEvent {{ request_id: {}, prompt: {}, metadata: {} }}",
                     detail::debug_string(request_id_), detail::debug_string(prompt_),
                     detail::debug_json(metadata()));
}

EventBox InputRequestEvent::clone_boxed() const {
  return std::make_unique<InputRequestEvent>(*this);
}

JsonValue InputRequestEvent::to_json() const {
  try {
    // Each inner pair starts with a string, so the list becomes an object, not an array; metadata
    // is copied in.
    return JsonValue{{"request_id", request_id_}, {"prompt", prompt_}, {"metadata", metadata()}};
  } catch (...) {
    // Building the object allocates and so can throw, yet to_json has no way to report failure to
    // its caller.
    fatal("InputRequestEvent serialization should never fail");
  }
}

}  // namespace vornek::events
