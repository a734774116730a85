#include "events/input_request_event.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fatal.hpp"
#include "events/debug_text.hpp"
#include "events/record_reader.hpp"

namespace vornek::events {

InputRequestEvent::InputRequestEvent(std::string request_id, std::string prompt, JsonValue metadata)
    : request_id_(std::move(request_id)),
      prompt_(std::move(prompt)),
      metadata_(std::move(metadata)) {}

std::expected<InputRequestEvent, EventError> InputRequestEvent::deserialize_from_value(
    const JsonValue& value) {
  static constexpr detail::RecordField fields[] = {
      {"request_id", true}, {"prompt", true}, {"metadata", false}};
  auto read = detail::read_record("InputRequestEvent", fields, value);
  if (!read) return std::unexpected(std::move(read.error()));
  auto& v = *read;
  return InputRequestEvent(std::move(v[0].get_ref<std::string&>()),
                           std::move(v[1].get_ref<std::string&>()), std::move(v[2]));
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
    return JsonValue{{"request_id", request_id_}, {"prompt", prompt_}, {"metadata", metadata()}};
  } catch (...) {
    fatal("InputRequestEvent serialization should never fail");
  }
}

}  // namespace vornek::events
