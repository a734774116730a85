/*
 * Exposes a stored workflow snapshot to JavaScript. The two static factories decode JSON text or
 * MessagePack bytes into a core::WorkflowSnapshot and wrap it in a JsWorkflowSnapshot; the getters
 * and writers then read that wrapped record through a const reference. Engine failures pass
 * through or_napi_error on their way out, so loading and writing report them alike.
 * commit_workflow_snapshot_members ties these functions to their JavaScript names.
 */
#include "node/core/workflow_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/buffer.hpp"
#include "napi/values/json.hpp"
#include "node/errors/workflow_error.hpp"
#include "node/types/members.hpp"

namespace vornek::node::workflow_state {
namespace {

using napi::Result;

// Bridges the engine's error type to the binding's, so that VORNEK_TRY_VALUE can return an engine
// failure from a callback directly. The result is taken by value and its content moved out, so
// callers pass a temporary or give theirs up with std::move.
template <class T>
Result<T> or_napi_error(std::expected<T, core::WorkflowError> value) {
  if (!value) return std::unexpected(errors::workflow_error_to_napi(value.error()));
  return std::move(*value);
}

// Saturates instead of wrapping: with a 64-bit size_t, a count of 4294967296 becomes 4294967295,
// where the cast alone would give 0.
std::uint32_t clamped_count(std::size_t count) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

Result<napi_value> js_from_json(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(text, napi::from_napi<std::string>(env, call->args[0]));
  VORNEK_TRY_VALUE(snapshot, or_napi_error(core::WorkflowSnapshot::from_json(*text)));
  return napi::factory_instance(*call, JsWorkflowSnapshot{std::move(*snapshot)}, "fromJson");
}

Result<napi_value> js_from_msgpack(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(buffer, napi::from_napi<napi::Buffer>(env, call->args[0]));
  // The outcome is held unchecked until the Buffer is released, because an early return here would
  // skip that step. The decoded snapshot is used after the release, so it must not keep views into
  // the bytes.
  auto decoded = core::WorkflowSnapshot::from_msgpack(buffer->bytes());
  // The Buffer's reference goes now, whether the bytes decoded or not.
  { napi::Buffer released = std::move(*buffer); }
  VORNEK_TRY_VALUE(snapshot, or_napi_error(std::move(decoded)));
  return napi::factory_instance(*call, JsWorkflowSnapshot{std::move(*snapshot)}, "fromMsgpack");
}

Result<napi_value> to_json(napi_env env, const JsWorkflowSnapshot& self) {
  VORNEK_TRY_VALUE(text, or_napi_error(self.snapshot.to_json()));
  return napi::to_napi(env, std::move(*text));
}

Result<napi_value> to_json_pretty(napi_env env, const JsWorkflowSnapshot& self) {
  VORNEK_TRY_VALUE(text, or_napi_error(self.snapshot.to_json_pretty()));
  return napi::to_napi(env, std::move(*text));
}

// The encoded bytes are moved into the Buffer, not copied.
Result<napi_value> to_msgpack(napi_env env, const JsWorkflowSnapshot& self) {
  VORNEK_TRY_VALUE(bytes, or_napi_error(self.snapshot.to_msgpack()));
  return napi::to_napi(env, napi::Buffer(std::move(*bytes)));
}

Result<napi_value> version(napi_env env, const JsWorkflowSnapshot& self) {
  return napi::to_napi(env, self.snapshot.version);
}

Result<napi_value> workflow_name(napi_env env, const JsWorkflowSnapshot& self) {
  return napi::to_napi(env, self.snapshot.workflow_name);
}

Result<napi_value> run_id(napi_env env, const JsWorkflowSnapshot& self) {
  return napi::to_napi(env, self.snapshot.run_id.to_string());
}

// RFC 3339 with the offset written as +00:00, never as Z.
Result<napi_value> timestamp(napi_env env, const JsWorkflowSnapshot& self) {
  std::string text = common::format_utc_time(self.snapshot.timestamp);
  // Only the final character is swapped: 03:04:05Z becomes 03:04:05+00:00. Text that is empty or
  // ends otherwise passes unchanged.
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return napi::to_napi(env, std::move(text));
}

Result<napi_value> metadata(napi_env env, const JsWorkflowSnapshot& self) {
  // Starting from an explicit object makes empty metadata read as {} and not null. It is rebuilt
  // on each read, so a script that changes the result does not alter the snapshot.
  napi::JsonValue object = napi::JsonValue::object();
  for (const auto& [key, value] : self.snapshot.metadata) object[key] = value.get();
  return napi::to_napi(env, object);
}

Result<napi_value> context_state_len(napi_env env, const JsWorkflowSnapshot& self) {
  return napi::to_napi(env, clamped_count(self.snapshot.context_state.size()));
}

Result<napi_value> pending_events_len(napi_env env, const JsWorkflowSnapshot& self) {
  return napi::to_napi(env, clamped_count(self.snapshot.pending_events.size()));
}

}  // namespace

void commit_workflow_snapshot_members() {
  using napi::js_callback;
  using types::member_callback;
  using T = JsWorkflowSnapshot;
  // The factories run without an instance and so use js_callback; the rest go through
  // member_callback, which supplies the wrapped snapshot as self.
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .getter("contextStateLen", member_callback<T, context_state_len>)
      .static_method("fromJson", js_callback<js_from_json>)
      .static_method("fromMsgpack", js_callback<js_from_msgpack>)
      .getter("metadata", member_callback<T, metadata>)
      .getter("pendingEventsLen", member_callback<T, pending_events_len>)
      .getter("runId", member_callback<T, run_id>)
      .getter("timestamp", member_callback<T, timestamp>)
      .method("toJson", member_callback<T, to_json>)
      .method("toJsonPretty", member_callback<T, to_json_pretty>)
      .method("toMsgpack", member_callback<T, to_msgpack>)
      .getter("version", member_callback<T, version>)
      .getter("workflowName", member_callback<T, workflow_name>)
      .commit();
}

}  // namespace vornek::node::workflow_state
