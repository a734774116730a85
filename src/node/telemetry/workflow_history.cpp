#include "node/telemetry/workflow_history.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "codec/error.hpp"
#include "codec/nesting_check.hpp"
#include "common/try.hpp"
#include "common/utc_time.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/member_call.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "napi/values/primitives.hpp"
#include "node/telemetry/history_event_kind.hpp"
#include "node/types/members.hpp"

namespace vornek::node::telemetry_area {

// Named rather than anonymous: the surface is a unity build and these names are common.
namespace workflow_history_js {

using napi::Result;

// One entry as JavaScript sees it, gathered before any JavaScript value is made.
struct EventView {
  std::string timestamp;
  std::int64_t sequence = 0;
  napi::JsonValue kind;
};

// new WorkflowHistory(runId, workflowName): the run id in any of the four UUID text forms.
Result<napi_value> history_constructor(napi_env env, napi_callback_info info) {
  if (napi::constructing_from_native()) return nullptr;
  VORNEK_TRY_VALUE(call, napi::read_constructor_call<JsWorkflowHistory, 2>(env, info));
  VORNEK_TRY_VALUE(run_id, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(name, napi::from_napi<std::string>(env, call->args[1]));
  auto uuid = common::Uuid::parse(*run_id);
  if (!uuid) {
    return std::unexpected(
        napi::Error(napi::Status::GenericFailure, "invalid runId UUID: " + uuid.error().message()));
  }
  JsWorkflowHistory value{telemetry::WorkflowHistory{*uuid, std::move(*name), {}}};
  VORNEK_TRY_VALUE(wrapped, napi::wrap_constructed(env, call->this_value, std::move(value)));
  return nullptr;
}

// push(kind): stores a copy numbered by the count of entries before it, stamped now.
Result<napi_value> history_push(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(self, napi::unwrap_this<JsWorkflowHistory>(env, call->this_value));
  VORNEK_TRY_VALUE(kind, napi::unwrap<JsHistoryEventKind>(env, call->args[0]));
  auto& events = (*self)->history.events;
  events.push_back(telemetry::HistoryEvent{common::UtcTime::now(), events.size(), (*kind)->kind});
  return napi::get_undefined(env);
}

// A JavaScript number holds the sequence; beyond the signed 64-bit range it reads as its top.
std::int64_t sequence_for_js(std::uint64_t sequence) {
  constexpr auto kTop = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::min<std::uint64_t>(sequence, kTop));
}

std::vector<EventView> event_views(const telemetry::WorkflowHistory& history) {
  std::vector<EventView> views;
  views.reserve(history.events.size());
  for (const telemetry::HistoryEvent& event : history.events) {
    napi::JsonValue kind = event.kind.to_json_value();
    // A run input as deep as JavaScript hands over is one level too deep to hand back inside its
    // kind: that entry shows null rather than making the whole view unreadable.
    if (codec::nesting_of(kind) > static_cast<std::size_t>(napi::kMaxJsonDepth)) kind = nullptr;
    views.push_back(
        EventView{common::format_utc_time(event.timestamp, common::UtcOffsetStyle::plus_zero),
                  sequence_for_js(event.sequence), std::move(kind)});
  }
  return views;
}

Result<napi_value> event_view_to_js(napi_env env, napi_value run_id, const EventView& view) {
  VORNEK_TRY_VALUE(timestamp, napi::to_napi(env, view.timestamp));
  VORNEK_TRY_VALUE(sequence, napi::to_napi(env, view.sequence));
  VORNEK_TRY_VALUE(kind, napi::to_napi(env, view.kind));
  VORNEK_TRY_VALUE(
      object,
      napi::Object::with_properties(
          env, {napi::data_property("runId", run_id), napi::data_property("timestamp", *timestamp),
                napi::data_property("sequence", *sequence), napi::data_property("kind", *kind)}));
  return object->value();
}

// A new array of plain objects on every read: changing them changes nothing in the history.
Result<napi_value> read_events(napi_env env, const JsWorkflowHistory& self) {
  const std::vector<EventView> views = event_views(self.history);
  VORNEK_TRY_VALUE(array, napi::Array::create(env, static_cast<std::uint32_t>(views.size())));
  VORNEK_TRY_VALUE(run_id, napi::to_napi(env, self.history.run_id.to_string()));
  for (std::uint32_t i = 0; i < views.size(); ++i) {
    VORNEK_TRY_VALUE(view, event_view_to_js(env, *run_id, views[i]));
    VORNEK_TRY_VALUE(set, array->set_element(i, *view));
  }
  return array->value();
}

Result<napi_value> read_is_empty(napi_env env, const JsWorkflowHistory& self) {
  return napi::to_napi(env, self.history.events.empty());
}

Result<napi_value> read_len(napi_env env, const JsWorkflowHistory& self) {
  const std::uint64_t count = self.history.events.size();
  return napi::to_napi(env, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                count, std::numeric_limits<std::uint32_t>::max())));
}

Result<napi_value> read_run_id(napi_env env, const JsWorkflowHistory& self) {
  return napi::to_napi(env, self.history.run_id.to_string());
}

Result<napi_value> read_workflow_name(napi_env env, const JsWorkflowHistory& self) {
  return napi::to_napi(env, self.history.workflow_name);
}

template <auto Serialize>
Result<napi_value> write_json(napi_env env, const JsWorkflowHistory& self) {
  auto text = (self.history.*Serialize)();
  if (!text) return std::unexpected(history_codec_failure(text.error().message()));
  return napi::to_napi(env, *text);
}

// WorkflowHistory.fromJson(text): the document is read before the instance is made, so a
// detached call reports bad text as such.
Result<napi_value> history_from_json(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(text, napi::from_napi<std::string>(env, call->args[0]));
  auto history = telemetry::WorkflowHistory::deserialize(*text);
  if (!history) return std::unexpected(history_codec_failure(history.error().message()));
  VORNEK_TRY_VALUE(receiver,
                   napi::check_factory_receiver(env, call->this_value, JsWorkflowHistory::kJsName));
  return napi::factory_instance(*call, JsWorkflowHistory{std::move(*history)});
}

template <auto Read>
constexpr napi_callback history_member = types::member_callback<JsWorkflowHistory, Read>;

}  // namespace workflow_history_js

void declare_workflow_history() {
  napi::declare_class(napi::class_id_of<JsWorkflowHistory>(), JsWorkflowHistory::kJsName);
}

void commit_workflow_history_members() {
  using namespace workflow_history_js;
  using telemetry::WorkflowHistory;
  napi::ClassBlock(napi::class_id_of<JsWorkflowHistory>(), JsWorkflowHistory::kJsName)
      .constructor(napi::js_callback<history_constructor>)
      .getter("events", history_member<read_events>)
      .static_method("fromJson", napi::js_callback<history_from_json>)
      .getter("isEmpty", history_member<read_is_empty>)
      .getter("len", history_member<read_len>)
      .method("push", napi::js_callback<history_push>)
      .getter("runId", history_member<read_run_id>)
      .method("toJson", history_member<write_json<&WorkflowHistory::serialize_json>>)
      .method("toJsonPretty", history_member<write_json<&WorkflowHistory::serialize_json_pretty>>)
      .getter("workflowName", history_member<read_workflow_name>)
      .commit();
}

}  // namespace vornek::node::telemetry_area
