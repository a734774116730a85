#pragma once
// InputRequestEvent: a step asks for human input; the run pauses until it is answered.

#include <expected>
#include <string>
#include <string_view>

#include "events/error.hpp"
#include "events/event.hpp"
#include "events/owned_json.hpp"

namespace vornek::events {

class InputRequestEvent final : public Event {
 public:
  static constexpr std::string_view type_name = "vornek::InputRequestEvent";

  InputRequestEvent(std::string request_id, std::string prompt, JsonValue metadata);

  //! Reads the record {"request_id", "prompt", "metadata"} (other keys ignored) or a
  //! three-element array by the record codec's rules: both ids are strings, metadata any value.
  static std::expected<InputRequestEvent, EventError> deserialize_from_value(
      const JsonValue& value);

  const std::string& request_id() const noexcept { return request_id_; }
  const std::string& prompt() const noexcept { return prompt_; }
  const JsonValue& metadata() const noexcept { return metadata_.get(); }

  std::string fmt() const override;
  std::string_view event_type() const override { return type_name; }
  EventBox clone_boxed() const override;
  //! {"metadata": metadata, "prompt": prompt, "request_id": request_id}.
  JsonValue to_json() const override;

 private:
  std::string request_id_;
  std::string prompt_;
  OwnedJson metadata_;
};

}  // namespace vornek::events
