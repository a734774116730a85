#pragma once
// The JSON forms of events that JavaScript sees and gives: what a step handler, a stream
// callback and a run result receive, and the event a step's returned value (or an event sent
// from a `Context`) stands for.

#include <memory>
#include <string_view>

#include "events/fwd.hpp"

namespace vornek::node::workflow {

//! The member that events of earlier versions carried in their data for an object on its way
//! between steps (objects now pass in the event's native payload). Snapshots and streams saved
//! then still hold it: it is removed wherever JavaScript or a run's result would see it.
inline constexpr std::string_view kNativeRefMember = "__vornek_native_ref__";

//! `value` with "type" set to `type` when it is an object (replacing any), else
//! {"data": value, "type": type}.
events::JsonValue event_json_with_type(std::string_view type, events::JsonValue value);

//! The form a handler or stream callback receives: a StopEvent as {"result", "type"}, a
//! StartEvent as its data with "type", a dynamic event as its data with "type", any other event
//! as its JSON with "type". A pass-through marker in the data is kept.
events::JsonValue event_to_js_json(const events::Event& event);
//! The same for an event nobody else holds: a dynamic event's data is moved, not copied.
events::JsonValue event_to_js_json(events::EventBox event);

//! Removes the pass-through marker from `value` when it is an object.
void strip_native_ref(events::JsonValue& value);

//! The event a JSON value stands for: its "type" member (or "unknown"), and the rest as data.
//! "vornek::StopEvent" makes a StopEvent (its "result" member, or the whole data, as result),
//! "vornek::StartEvent" a StartEvent, any other name a dynamic event. A StopEvent's result
//! never carries a pass-through marker.
events::EventBox event_from_step_json(events::JsonValue value);
//! The same, a dynamic event carrying `native` as its payload; a StopEvent or a StartEvent,
//! which have no payload, drop it.
events::EventBox event_from_step_json(events::JsonValue value,
                                      std::shared_ptr<events::NativePayload> native);

}  // namespace vornek::node::workflow
