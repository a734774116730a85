#pragma once
// `StopEvent` and `StartEvent`: object forms of the two built-in workflow events, written in
// the JSON form in which steps exchange events.

#include "napi/values/json.hpp"

namespace vornek::node::types {

//! {"result": result, "type": "vornek::StopEvent"}; the result is never flattened.
napi::JsonValue stop_event_json(const napi::JsonValue& result);
//! An object `data` with "type" set to "vornek::StartEvent"; any other data as
//! {"data": data, "type": "vornek::StartEvent"}.
napi::JsonValue start_event_json(const napi::JsonValue& data);

//! Declares `StopEvent` and `StartEvent`, then their member blocks.
void register_event_classes();

}  // namespace vornek::node::types
