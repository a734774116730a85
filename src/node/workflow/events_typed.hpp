#pragma once
// Typed events for JavaScript: the class `DynamicEvent` (an event whose type name is chosen at
// run time, with JSON data), and the functions `internEventType`, `registerEventDeserializer`
// and `tryDeserializeEvent`.

#include <string_view>

#include "events/dynamic_event.hpp"

namespace vornek::node::workflow {

struct JsDynamicEvent {
  static constexpr std::string_view kJsName = "DynamicEvent";
  static constexpr std::string_view kNativePath =
      "vornek_node::workflow::events_typed::JsDynamicEvent";
  events::DynamicEvent event;
};

}  // namespace vornek::node::workflow
