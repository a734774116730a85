#pragma once
// The pending events of a checkpoint given from JavaScript: the `pendingEvents` property of a
// checkpoint's options object, as a list of {eventType, data}.

#include <optional>
#include <string>
#include <vector>

#include "events/owned_json.hpp"
#include "napi/error.hpp"

namespace vornek::node::workflow {

struct JsPersistedEvent {
  std::string event_type;
  events::OwnedJson data;
};

//! Reads `options.pendingEvents`: none when it is undefined, else an array of objects each with
//! a string `eventType` and a JSON `data` (null allowed), in array order. The first failure ends
//! the read ("Failed to get Array length", "Failed to get element with index `i`", "Missing
//! field `eventType`", "… on JsPersistedEvent.data", …).
napi::Result<std::optional<std::vector<JsPersistedEvent>>> persisted_events_from_options(
    napi_env env, napi_value options);

}  // namespace vornek::node::workflow
