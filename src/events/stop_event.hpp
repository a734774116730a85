#pragma once
// StopEvent: the event that ends a run; carries the run's result.

#include <expected>
#include <string_view>

#include "events/error.hpp"
#include "events/event.hpp"
#include "events/owned_json.hpp"

namespace vornek::events {

class StopEvent final : public Event {
 public:
  static constexpr std::string_view type_name = "vornek::StopEvent";

  explicit StopEvent(JsonValue result);

  //! Reads the record {"result": any value} (other keys ignored) or [value] by the record
  //! codec's rules; its failure is the codec's. The result is moved out of `value`.
  static std::expected<StopEvent, EventError> deserialize_from_value(JsonValue value);

  //! The run's result.
  const JsonValue& result() const noexcept { return result_.get(); }

  std::string fmt() const override;
  std::string_view event_type() const override { return type_name; }
  EventBox clone_boxed() const override;
  //! {"result": result}.
  JsonValue to_json() const override;

 private:
  OwnedJson result_;
};

}  // namespace vornek::events
