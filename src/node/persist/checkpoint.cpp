/*
 * Converts between JavaScript values and a native checkpoint record in both directions. The two
 * static factories turn their input into a complete record and only then wrap it, so input that
 * fails to convert or parse leaves no half-built instance behind. The getters and JSON methods
 * take the wrapped record as const and build a new JavaScript value on each access, so a script
 * that changes a returned object does not change the record. Native code that already holds a
 * record enters through `to_napi_value` instead of a factory.
 */
#include "node/persist/checkpoint.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "node/types/members.hpp"

namespace vornek::node::persist_area {
namespace {

using napi::Result;
using persist::SerializedEvent;
using persist::WorkflowCheckpoint;

// These two names go to the field readers of the `create` argument and of each pending event. The
// class itself is registered under `kJsName`.
constexpr std::string_view kCheckpointInitType = "JsWorkflowCheckpointInit";
constexpr std::string_view kCheckpointEventType = "JsPersistedEvent";

// Used where the content is at fault: a run id or timestamp that does not parse, a `state` that is
// no object, or bad checkpoint text. Failed Node-API calls carry their own status instead.
napi::Error checkpoint_failure(std::string text) {
  return napi::Error(napi::Status::GenericFailure, std::move(text));
}

// The pending events of `create`: an array of {eventType, data}.
Result<std::vector<SerializedEvent>> checkpoint_read_events(napi_env env, napi_value value) {
  // The length is read once and bounds the loop. An empty array gives an empty vector.
  std::uint32_t length = 0;
  // The length query doubles as the type check, since Node-API refuses it for a value that is not
  // an array. Whatever status it fails with is reported as ArrayExpected.
  if (napi::sys::napi_get_array_length(env, value, &length) != napi_ok)
    return std::unexpected(napi::Error(napi::Status::ArrayExpected, "Failed to get Array length"));
  std::vector<SerializedEvent> out;
  out.reserve(length);
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    const napi_status status = napi::sys::napi_get_element(env, value, i, &element);
    if (status != napi_ok)
      return std::unexpected(
          napi::napi_failure(status, fmt::format("Failed to get element with index `{}`", i)));
    // Both fields are required. One element without them fails the whole read, and the events
    // collected so far are dropped with `out`.
    napi::FieldReader read(env, element, kCheckpointEventType);
    VORNEK_TRY_VALUE(type, read.required<std::string>("eventType"));
    VORNEK_TRY_VALUE(data, read.required<napi::JsonValue>("data"));
    out.push_back(SerializedEvent{std::move(*type), std::move(*data)});
  }
  return out;
}

// `state` and `metadata`: absent or null is empty; an object gives its entries.
Result<persist::JsonMap> json_to_object_map(std::optional<napi::JsonValue> value) {
  persist::JsonMap out;
  // A missing key and an explicit null end the same way, so `{}` and `{state: null}` both give an
  // empty map. An array such as `[1]` or a plain number falls through to the error below.
  if (!value || value->is_null()) return out;
  if (!value->is_object())
    return std::unexpected(checkpoint_failure("expected a JSON object for state/metadata"));
  // `value` is this function's own copy, so its items can be moved out. Keys of a JSON object are
  // unique, so `emplace` drops none.
  for (auto& [key, item] : value->items()) out.emplace(key, std::move(item));
  return out;
}

Result<napi_value> checkpoint_js_create(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  napi::FieldReader read(env, call->args[0], kCheckpointInitType);
  // Every key is read and converted before any of them is interpreted.
  VORNEK_TRY_VALUE(name, read.required<std::string>("workflowName"));
  VORNEK_TRY_VALUE(run_id, read.optional<std::string>("runId"));
  VORNEK_TRY_VALUE(time, read.optional<std::string>("timestamp"));
  VORNEK_TRY_VALUE(state, read.optional<napi::JsonValue>("state"));
  VORNEK_TRY_VALUE(events, read.optional_with<std::vector<SerializedEvent>>(
                               "pendingEvents", checkpoint_read_events));
  VORNEK_TRY_VALUE(metadata, read.optional<napi::JsonValue>("metadata"));

  // Interpretation runs in a fixed order: run id, timestamp, state, metadata. When several are
  // bad, the first in that order is the one reported.
  WorkflowCheckpoint record;
  record.workflow_name = std::move(*name);
  // The outer `*` opens the read result and the inner one the optional. Only an absent run id gets
  // a new random one; a text that does not parse fails the call and is not replaced.
  if (*run_id) {
    auto parsed = common::Uuid::parse(**run_id);
    if (!parsed) return std::unexpected(checkpoint_failure(parsed.error().message()));
    record.run_id = *parsed;
  } else {
    record.run_id = common::Uuid::new_v4();
  }
  if (*time) {
    auto parsed = common::parse_utc_time(**time, {.keep_leap_second = true});
    if (!parsed) return std::unexpected(checkpoint_failure(parsed.error().message()));
    record.timestamp = *parsed;
  } else {
    // Without a `timestamp` the record is stamped with the time of this call.
    record.timestamp = common::UtcTime::now();
  }
  VORNEK_TRY_VALUE(state_map, json_to_object_map(std::move(*state)));
  VORNEK_TRY_VALUE(metadata_map, json_to_object_map(std::move(*metadata)));
  record.state = std::move(*state_map);
  record.metadata = std::move(*metadata_map);
  // When `pendingEvents` is absent, the record keeps the list it was constructed with.
  if (*events) record.pending_events = std::move(**events);
  return napi::factory_instance(*call, JsWorkflowCheckpoint{std::move(record)}, "create");
}

Result<napi_value> checkpoint_js_from_json(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(text, napi::from_napi<std::string>(env, call->args[0]));
  // The text is parsed in full before anything is wrapped, and the parser's own message becomes
  // the JavaScript error.
  auto record = WorkflowCheckpoint::from_json(*text);
  if (!record) return std::unexpected(checkpoint_failure(record.error().message()));
  return napi::factory_instance(*call, JsWorkflowCheckpoint{std::move(*record)}, "fromJson");
}

Result<napi_value> checkpoint_get_workflow_name(napi_env env, const JsWorkflowCheckpoint& self) {
  return napi::to_napi(env, self.record.workflow_name);
}

Result<napi_value> checkpoint_get_run_id(napi_env env, const JsWorkflowCheckpoint& self) {
  return napi::to_napi(env, self.record.run_id.to_string());
}

// RFC 3339 with the offset written as +00:00.
Result<napi_value> checkpoint_get_timestamp(napi_env env, const JsWorkflowCheckpoint& self) {
  std::string text = common::format_utc_time(self.record.timestamp);
  // Relies on the formatted text ending in a one-character `Z`, which is cut off before the
  // numeric offset is added: `12:00:00Z` becomes `12:00:00+00:00`. A formatter that ended in
  // anything longer would leave a stray remainder here.
  text.pop_back();
  text += "+00:00";
  return napi::to_napi(env, std::move(text));
}

// A plain object, keys in ascending order.
Result<napi_value> checkpoint_map_object(napi_env env, const persist::JsonMap& map) {
  // Starts as an object because a default JSON value is null: an empty map must read as `{}` in
  // JavaScript.
  napi::JsonValue object = napi::JsonValue::object();
  for (const auto& [key, value] : map) object[key] = value.get();
  return napi::to_napi(env, object);
}

Result<napi_value> checkpoint_get_state(napi_env env, const JsWorkflowCheckpoint& self) {
  return checkpoint_map_object(env, self.record.state);
}

Result<napi_value> checkpoint_get_metadata(napi_env env, const JsWorkflowCheckpoint& self) {
  return checkpoint_map_object(env, self.record.metadata);
}

// An array of {eventType, data}, the two properties in that order.
Result<napi_value> checkpoint_get_pending_events(napi_env env, const JsWorkflowCheckpoint& self) {
  // A reference is enough, as the events are only read while this call runs.
  const auto& events = self.record.pending_events;
  napi_value array = nullptr;
  napi_status status = napi::sys::napi_create_array_with_length(env, events.size(), &array);
  if (status != napi_ok)
    return std::unexpected(napi::napi_failure(status, "Failed to create napi Array"));
  // The array already has its final length, and each slot is filled by index. Any failure returns
  // the error, and the partly filled array is never handed to the script.
  for (std::size_t i = 0; i < events.size(); ++i) {
    napi_value object = nullptr;
    status = napi::sys::napi_create_object(env, &object);
    if (status != napi_ok)
      return std::unexpected(napi::napi_failure(status, "Failed to create object"));
    // Both values are converted before the descriptors are built, because the descriptors hold the
    // finished handles.
    VORNEK_TRY_VALUE(type, napi::to_napi(env, events[i].event_type));
    VORNEK_TRY_VALUE(data, napi::to_napi(env, events[i].data.get()));
    // 7 is 1 + 2 + 4: writable, enumerable and configurable in Node-API. The properties then
    // behave like ones set by plain assignment; with the default of 0 they would be read-only and
    // missing from `Object.keys`.
    const auto attributes = static_cast<napi_property_attributes>(7);
    const napi_property_descriptor properties[] = {
        {"eventType", nullptr, nullptr, nullptr, nullptr, *type, attributes, nullptr},
        {"data", nullptr, nullptr, nullptr, nullptr, *data, attributes, nullptr},
    };
    // The count must match the number of descriptors above, and their order there is the order in
    // which a script sees the keys.
    status = napi::sys::napi_define_properties(env, object, 2, properties);
    if (status != napi_ok)
      return std::unexpected(napi::napi_failure(status, "Failed to define properties"));
    status = napi::sys::napi_set_element(env, array, static_cast<std::uint32_t>(i), object);
    if (status != napi_ok)
      return std::unexpected(
          napi::napi_failure(status, fmt::format("Failed to set element with index `{}`", i)));
  }
  return array;
}

Result<napi_value> checkpoint_get_to_json(napi_env env, const JsWorkflowCheckpoint& self) {
  return napi::to_napi(env, self.record.to_json());
}

Result<napi_value> checkpoint_get_to_json_pretty(napi_env env, const JsWorkflowCheckpoint& self) {
  return napi::to_napi(env, self.record.to_json(true));
}

}  // namespace

// For records that come from native code, where there is no JavaScript call to build on; the
// results of a store's `load` and `list` pass through here. The record is taken by value, so a
// caller that is done with it can move it in.
Result<napi_value> JsWorkflowCheckpoint::to_napi_value(napi_env env,
                                                       persist::WorkflowCheckpoint record) {
  return napi::instance_from_native(env, JsWorkflowCheckpoint{std::move(record)});
}

// `register_persist_area` declares the class just before calling this. The data members are
// registered as getters with no setter, while `toJson` and `toJsonPretty` are methods and must be
// called.
void commit_workflow_checkpoint_members() {
  using napi::js_callback;
  using types::member_callback;
  using T = JsWorkflowCheckpoint;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .static_method("create", js_callback<checkpoint_js_create>)
      .static_method("fromJson", js_callback<checkpoint_js_from_json>)
      .getter("metadata", member_callback<T, checkpoint_get_metadata>)
      .getter("pendingEvents", member_callback<T, checkpoint_get_pending_events>)
      .getter("runId", member_callback<T, checkpoint_get_run_id>)
      .getter("state", member_callback<T, checkpoint_get_state>)
      .getter("timestamp", member_callback<T, checkpoint_get_timestamp>)
      .method("toJson", member_callback<T, checkpoint_get_to_json>)
      .method("toJsonPretty", member_callback<T, checkpoint_get_to_json_pretty>)
      .getter("workflowName", member_callback<T, checkpoint_get_workflow_name>)
      .commit();
}

}  // namespace vornek::node::persist_area
