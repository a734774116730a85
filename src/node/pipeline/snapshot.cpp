/*
 * Presents finished stage results, pipeline results and snapshots to JavaScript as objects that
 * own a native record. The getters receive that record as const and convert the requested field
 * anew on each read, so changing a returned object or array does not alter the record. Nested
 * records are copied into instances of their own, which stay valid without their parent. Snapshots
 * also travel as JSON text: `toJson` and `toJsonPretty` write it and `fromJson` builds a new
 * instance from it. The commit functions at the end bind these functions to their JavaScript names
 * and need the classes to be declared first.
 */
#include "node/pipeline/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/try.hpp"
#include "common/utc_time.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"
#include "napi/values/optional.hpp"
#include "node/errors/workflow_error.hpp"
#include "node/pipeline/pipeline_error.hpp"
#include "node/types/members.hpp"
#include "node/types/usage.hpp"

namespace vornek::napi {

// Moves the record into a new instance. This is the form in which the value produced by `run`
// reaches JavaScript.
Result<napi_value> ToNapiValue<node::pipeline_area::JsPipelineResult>::to_napi_value(
    napi_env env, node::pipeline_area::JsPipelineResult value) {
  return instance_from_native(env, std::move(value));
}

Result<napi_value> ToNapiValue<node::pipeline_area::JsPipelineSnapshot>::to_napi_value(
    napi_env env, node::pipeline_area::JsPipelineSnapshot value) {
  return instance_from_native(env, std::move(value));
}

}  // namespace vornek::napi

namespace vornek::node::pipeline_area {
namespace {

using napi::Result;
using types::member_callback;

// ---- conversions shared by the getters ------------------------------------------------------

// A map converts through a JSON object, so its keys come out in sorted order.
Result<napi_value> shared_state_value(napi_env env,
                                      const std::map<std::string, events::OwnedJson>& state) {
  // Starting from an explicit object makes an empty map come out as {}; a default-constructed JSON
  // value would be null.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : state) object[key] = value.get();
  return napi::to_napi(env, object);
}

// An array of new instances of T, one per record, in order.
template <class T, class Record>
Result<napi_value> instances(napi_env env, const std::vector<Record>& records) {
  // The array gets its full length up front and is then filled by index, so record 0 lands at
  // element 0. An empty vector gives an empty array, not null.
  VORNEK_TRY_VALUE(array, napi::Array::create(env, static_cast<std::uint32_t>(records.size())));
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    // The braces copy the record into the new instance. A child therefore remains usable after the
    // result or snapshot it was read from has been collected.
    VORNEK_TRY_VALUE(instance, napi::instance_from_native(env, T{records[i]}));
    VORNEK_TRY_VALUE(set, array->set_element(i, *instance));
  }
  return array->value();
}

// Absent usage is reported as null, which keeps it apart from a usage object whose counts are all
// zero.
Result<napi_value> usage_or_null(napi_env env, const std::optional<llm::TokenUsage>& usage) {
  if (!usage) return napi::Object::get_null(env);
  return types::token_usage_instance(env, *usage);
}

// Counts JavaScript reads as numbers: the value as a signed 64-bit integer.
Result<napi_value> count_value(napi_env env, std::uint64_t count) {
  // The cast leaves values up to 2^63 - 1 unchanged.
  return napi::to_napi(env, static_cast<std::int64_t>(count));
}

// ---- StageResult ---------------------------------------------------------------------------

Result<napi_value> stage_cost_usd(napi_env env, const JsStageResult& self) {
  return napi::to_napi(env, self.record.cost_usd);
}
Result<napi_value> stage_duration_ms(napi_env env, const JsStageResult& self) {
  return count_value(env, self.record.duration_ms);
}
Result<napi_value> stage_name(napi_env env, const JsStageResult& self) {
  return napi::to_napi(env, self.record.name);
}
// The JSON output is rebuilt as a JavaScript value on each read, so a large output is better read
// once and kept in a variable by the caller.
Result<napi_value> stage_output(napi_env env, const JsStageResult& self) {
  return napi::to_napi(env, self.record.output.get());
}
Result<napi_value> stage_skipped(napi_env env, const JsStageResult& self) {
  return napi::to_napi(env, self.record.skipped);
}
// Can be null for a single stage, unlike the total of the whole run, which is given as an object
// in `result_usage_total`.
Result<napi_value> stage_usage(napi_env env, const JsStageResult& self) {
  return usage_or_null(env, self.record.usage);
}

// ---- PipelineResult ------------------------------------------------------------------------

Result<napi_value> result_cost_total_usd(napi_env env, const JsPipelineResult& self) {
  return napi::to_napi(env, self.record.cost_total_usd);
}
Result<napi_value> result_final_output(napi_env env, const JsPipelineResult& self) {
  return napi::to_napi(env, self.record.final_output.get());
}
Result<napi_value> result_pipeline_name(napi_env env, const JsPipelineResult& self) {
  return napi::to_napi(env, self.record.pipeline_name);
}
// The id crosses as text, in the same form that the snapshot's getter gives, so the two can be
// compared as strings.
Result<napi_value> result_run_id(napi_env env, const JsPipelineResult& self) {
  return napi::to_napi(env, self.record.run_id.to_string());
}
Result<napi_value> result_shared_state(napi_env env, const JsPipelineResult& self) {
  return shared_state_value(env, self.record.shared_state);
}
// Two reads give two different arrays with different instances inside, so comparing them by
// identity in JavaScript yields false even though the content is equal.
Result<napi_value> result_stage_results(napi_env env, const JsPipelineResult& self) {
  return instances<JsStageResult>(env, self.record.stage_results);
}
Result<napi_value> result_usage_total(napi_env env, const JsPipelineResult& self) {
  return types::token_usage_instance(env, self.record.usage_total);
}

// ---- PipelineSnapshot ----------------------------------------------------------------------

Result<napi_value> snapshot_active_snapshots(napi_env env, const JsPipelineSnapshot& self) {
  return instances<JsActiveWorkflowSnapshot>(env, self.record.active_snapshots);
}
// Uses the same class as the stage results of a finished run, so JavaScript code can handle both
// lists alike. `resume` compares the names in this list with the pipeline's stages by position.
Result<napi_value> snapshot_completed_stages(napi_env env, const JsPipelineSnapshot& self) {
  return instances<JsStageResult>(env, self.record.completed_stages);
}
// Counted from zero, and the place where `resume` goes on: 2 means that the third stage is the
// next to run.
Result<napi_value> snapshot_current_stage_index(napi_env env, const JsPipelineSnapshot& self) {
  return count_value(env, self.record.current_stage_index);
}
Result<napi_value> snapshot_input(napi_env env, const JsPipelineSnapshot& self) {
  return napi::to_napi(env, self.record.input.get());
}
Result<napi_value> snapshot_pipeline_name(napi_env env, const JsPipelineSnapshot& self) {
  return napi::to_napi(env, self.record.pipeline_name);
}
Result<napi_value> snapshot_run_id(napi_env env, const JsPipelineSnapshot& self) {
  return napi::to_napi(env, self.record.run_id.to_string());
}
Result<napi_value> snapshot_shared_state(napi_env env, const JsPipelineSnapshot& self) {
  return shared_state_value(env, self.record.shared_state);
}
// The instant as the JSON text writes it, with the offset "+00:00" in place of "Z".
Result<napi_value> snapshot_timestamp(napi_env env, const JsPipelineSnapshot& self) {
  std::string text = common::format_utc_time(self.record.timestamp);
  // The empty check comes first because `back()` on an empty string is undefined. A text ending in
  // 10:00:00Z becomes 10:00:00+00:00, the same instant; a text with another ending passes through
  // unchanged.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return napi::to_napi(env, text);
}
// Serialising can fail, and the engine's error then reaches JavaScript as a plain error with the
// engine's message.
Result<napi_value> snapshot_to_json(napi_env env, const JsPipelineSnapshot& self) {
  auto text = self.record.to_json();
  if (!text) return std::unexpected(pipeline_error_to_napi(text.error()));
  return napi::to_napi(env, *text);
}
Result<napi_value> snapshot_to_json_pretty(napi_env env, const JsPipelineSnapshot& self) {
  auto text = self.record.to_json_pretty();
  if (!text) return std::unexpected(pipeline_error_to_napi(text.error()));
  return napi::to_napi(env, *text);
}

// A static method, so there is no record to read from. The text is parsed completely before an
// instance is made, and a parse error leaves no half-filled object behind. Whether the snapshot
// fits a certain pipeline is not decided here but when `resume` compares the two.
Result<napi_value> js_snapshot_from_json(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(text, napi::from_napi<std::string>(env, call->args[0]));
  auto parsed = pipeline::PipelineSnapshot::from_json(*text);
  if (!parsed) return std::unexpected(pipeline_error_to_napi(parsed.error()));
  return napi::factory_instance(*call, JsPipelineSnapshot{std::move(*parsed)}, "fromJson");
}

// ---- ActiveWorkflowSnapshot ----------------------------------------------------------------

Result<napi_value> active_branch_name(napi_env env, const JsActiveWorkflowSnapshot& self) {
  return napi::to_napi(env, self.record.branch_name);
}
Result<napi_value> active_stage_name(napi_env env, const JsActiveWorkflowSnapshot& self) {
  return napi::to_napi(env, self.record.stage_name);
}
// Gives the nested workflow snapshot as JSON text, not as an object. Its failure is a workflow
// error and goes through that area's converter, unlike the other serialisers here, which report
// pipeline errors.
Result<napi_value> active_workflow_snapshot_json(napi_env env,
                                                 const JsActiveWorkflowSnapshot& self) {
  auto text = self.record.workflow_snapshot.to_json();
  if (!text) return std::unexpected(errors::workflow_error_to_napi(text.error()));
  return napi::to_napi(env, *text);
}

}  // namespace

void commit_stage_result_members() {
  using T = JsStageResult;
  // The getter function is a template argument of `member_callback`, so a function whose self type
  // does not match `T` is rejected when compiling.
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .getter("costUsd", member_callback<T, stage_cost_usd>)
      .getter("durationMs", member_callback<T, stage_duration_ms>)
      .getter("name", member_callback<T, stage_name>)
      .getter("output", member_callback<T, stage_output>)
      .getter("skipped", member_callback<T, stage_skipped>)
      .getter("usage", member_callback<T, stage_usage>)
      .commit();
}

void commit_pipeline_result_members() {
  using T = JsPipelineResult;
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .getter("costTotalUsd", member_callback<T, result_cost_total_usd>)
      .getter("finalOutput", member_callback<T, result_final_output>)
      .getter("pipelineName", member_callback<T, result_pipeline_name>)
      .getter("runId", member_callback<T, result_run_id>)
      .getter("sharedState", member_callback<T, result_shared_state>)
      .getter("stageResults", member_callback<T, result_stage_results>)
      .getter("usageTotal", member_callback<T, result_usage_total>)
      .commit();
}

void commit_pipeline_snapshot_members() {
  using T = JsPipelineSnapshot;
  // `fromJson` goes through the plain callback because it is called on the class and has no
  // instance to unwrap; the other entries receive the record of the object they are used on.
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .getter("activeSnapshots", member_callback<T, snapshot_active_snapshots>)
      .getter("completedStages", member_callback<T, snapshot_completed_stages>)
      .getter("currentStageIndex", member_callback<T, snapshot_current_stage_index>)
      .static_method("fromJson", napi::js_callback<js_snapshot_from_json>)
      .getter("input", member_callback<T, snapshot_input>)
      .getter("pipelineName", member_callback<T, snapshot_pipeline_name>)
      .getter("runId", member_callback<T, snapshot_run_id>)
      .getter("sharedState", member_callback<T, snapshot_shared_state>)
      .getter("timestamp", member_callback<T, snapshot_timestamp>)
      .method("toJson", member_callback<T, snapshot_to_json>)
      .method("toJsonPretty", member_callback<T, snapshot_to_json_pretty>)
      .commit();
}

void commit_active_workflow_snapshot_members() {
  using T = JsActiveWorkflowSnapshot;
  // `workflowSnapshotJson` is a method and has to be called, while the two names are read as
  // properties; turning one kind into the other would break existing JavaScript callers.
  napi::ClassBlock(napi::class_id_of<T>(), T::kJsName)
      .getter("branchName", member_callback<T, active_branch_name>)
      .getter("stageName", member_callback<T, active_stage_name>)
      .method("workflowSnapshotJson", member_callback<T, active_workflow_snapshot_json>)
      .commit();
}

}  // namespace vornek::node::pipeline_area
