/*
 * Declares an event that pairs a request id with a JSON answer of any shape, fixed at construction
 * and read through const accessors.
 */
#pragma once
// InputResponseEvent: the answer to an InputRequestEvent with the same request_id.

#include <string>
#include <string_view>

#include "events/event.hpp"
#include "events/owned_json.hpp"

namespace vornek::events {

class InputResponseEvent final : public Event {
 public:
  static constexpr std::string_view type_name = "vornek::InputResponseEvent";

  InputResponseEvent(std::string request_id, JsonValue response);

  const std::string& request_id() const noexcept { return request_id_; }
  // Reads null for a null response and also once the event has been moved from.
  const JsonValue& response() const noexcept { return response_.get(); }

  std::string fmt() const override;
  // Views a constant, so the text outlives the event.
  std::string_view event_type() const override { return type_name; }
  EventBox clone_boxed() const override;
  //! {"request_id": request_id, "response": response}.
  JsonValue to_json() const override;

 private:
  std::string request_id_;
  OwnedJson response_;
};

}  // namespace vornek::events
