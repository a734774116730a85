#pragma once
// StartEvent: the event a run starts from; carries the run's input.

#include <string_view>

#include "events/event.hpp"
#include "events/owned_json.hpp"

namespace vornek::events {

class StartEvent final : public Event {
 public:
  static constexpr std::string_view type_name = "vornek::StartEvent";

  explicit StartEvent(JsonValue data);

  //! The run's input.
  const JsonValue& data() const noexcept { return data_.get(); }
  //! The input, moved out for an owner that is done with the event: it reads null afterwards.
  JsonValue take_data() noexcept;

  std::string fmt() const override;
  std::string_view event_type() const override { return type_name; }
  EventBox clone_boxed() const override;
  //! {"data": data}.
  JsonValue to_json() const override;

 private:
  OwnedJson data_;
};

}  // namespace vornek::events
