/*
 * Lets JavaScript create, read and serialize the events of a workflow's history. Most static
 * factories are instances of one template, kind_factory, which is given an event type and pointers
 * to its fields; the type of each field selects the read_field overload that converts its
 * argument. All factories, including the handwritten workflowPaused and fromJson, end in
 * kind_instance, which checks the receiver and wraps the event. Declaring the class, committing
 * its members and exporting the two enumerations are separate functions, because the caller
 * interleaves them with those of another class.
 */
#include "node/telemetry/history_event_kind.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "codec/error.hpp"
#include "common/try.hpp"
#include "napi/callback.hpp"
#include "napi/class_builder.hpp"
#include "napi/factory_receiver.hpp"
#include "napi/module_register.hpp"
#include "napi/object_wrap.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/primitives.hpp"
#include "napi/values/string_enum.hpp"
#include "node/types/members.hpp"

namespace vornek::napi {
// Must be declared before workflow_paused and register_pause_reason use the enumeration; both the
// argument conversion and the exported object depend on it.
template <>
struct StringEnum<llm::PauseReason> {
  static constexpr std::string_view kName = "JsPauseReason";
  static constexpr std::array<std::pair<std::string_view, llm::PauseReason>, 2> kVariants{
      {{"Manual", llm::PauseReason::Manual}, {"InputRequired", llm::PauseReason::InputRequired}}};
};
}  // namespace vornek::napi

namespace vornek::node::telemetry_area {

napi::Error history_codec_failure(std::string message) {
  return napi::Error(napi::Status::GenericFailure, std::move(message));
}

// Named rather than anonymous: the surface is a unity build and these names are common.
namespace history_kind_js {

using napi::Result;
namespace history = telemetry::history;

// One argument into one field; the field's type says how it is read.
Result<void> read_field(napi_env env, napi_value arg, std::string& field) {
  // The field is assigned only after the conversion succeeded, so a failed read leaves it as it
  // was; the other overloads keep the same rule.
  VORNEK_TRY_VALUE(text, napi::from_napi<std::string>(env, arg));
  field = std::move(*text);
  return {};
}

// undefined and null: no source step.
Result<void> read_field(napi_env env, napi_value arg, std::optional<std::string>& field) {
  VORNEK_TRY_VALUE(text, napi::from_napi<std::optional<std::string>>(env, arg));
  field = std::move(*text);
  return {};
}

// Durations and elapsed times arrive as signed numbers; nothing below 1 ms is a duration, so
// negatives (a clock read backwards) are stored as 0.
Result<void> read_field(napi_env env, napi_value arg, std::uint64_t& field) {
  VORNEK_TRY_VALUE(ms, napi::from_napi<std::int64_t>(env, arg));
  // The test has to come before the cast: -5 becomes 0, whereas casting it directly would give
  // 18446744073709551611. A value of 250 is stored as 250.
  field = *ms < 1 ? 0 : static_cast<std::uint64_t>(*ms);
  return {};
}

// Chosen for fields declared 32 bits wide. Unlike the 64-bit overload it converts to an unsigned
// number straight away and adjusts nothing.
Result<void> read_field(napi_env env, napi_value arg, std::uint32_t& field) {
  VORNEK_TRY_VALUE(count, napi::from_napi<std::uint32_t>(env, arg));
  field = *count;
  return {};
}

// For fields that carry free-form data, such as a workflow's input; the value goes through the
// JSON conversion and is stored in owned form.
Result<void> read_field(napi_env env, napi_value arg, events::OwnedJson& field) {
  VORNEK_TRY_VALUE(json, napi::from_napi<napi::JsonValue>(env, arg));
  field = std::move(*json);
  return {};
}

// The instance of a factory, made through the class it was called on.
template <std::size_t N>
Result<napi_value> kind_instance(napi::CallInfo<N>& call, telemetry::HistoryEventKind kind) {
  // Only the check matters here, since the instance is made from the call itself. It runs after
  // the callers have read their arguments, so a bad argument is reported ahead of a bad receiver.
  VORNEK_TRY_VALUE(receiver, napi::check_factory_receiver(call.env, call.this_value,
                                                          JsHistoryEventKind::kJsName));
  return napi::factory_instance(call, JsHistoryEventKind{std::move(kind)});
}

// A factory whose arguments are the kind's fields in order, each read by its type; the first
// argument that does not convert is thrown and nothing is made.
template <class Kind, auto... Fields>
Result<napi_value> kind_factory(napi_env env, napi_callback_info info) {
  // The number of field pointers is also the number of arguments read from the call.
  VORNEK_TRY_VALUE(call, napi::read_call_info<sizeof...(Fields)>(env, info));
  Kind kind{};
  // A kind without fields, such as WorkflowResumed, never uses the index, hence the attribute.
  [[maybe_unused]] std::size_t index = 0;
  Result<void> read;
  // The fold over && runs left to right and stops at the first failure, leaving that error in
  // read. For EventReceived, argument 0 goes to event_type and argument 1 to source_step; if
  // argument 0 fails, argument 1 is not touched. With no fields the fold is true and the empty
  // event goes straight on.
  if (!((read = read_field(env, call->args[index++], kind.*Fields)) && ...))
    return std::unexpected(std::move(read.error()));
  return kind_instance(*call, std::move(kind));
}

// workflowPaused(reason, pendingCount): the reason is judged before the count is read, and the
// count is a 32-bit number stored widened.
Result<napi_value> workflow_paused(napi_env env, napi_callback_info info) {
  // Written by hand because no read_field overload takes a PauseReason, and because the count is
  // read as 32 bits, where a 64-bit field would go through the signed, clamping overload.
  VORNEK_TRY_VALUE(call, napi::read_call_info<2>(env, info));
  VORNEK_TRY_VALUE(reason, napi::from_napi<llm::PauseReason>(env, call->args[0]));
  VORNEK_TRY_VALUE(pending, napi::from_napi<std::uint32_t>(env, call->args[1]));
  return kind_instance(*call, history::WorkflowPaused{*reason, *pending});
}

// fromJson(value): any value, converted to JSON and read as a kind's object (or array) form.
Result<napi_value> kind_from_json(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, napi::read_call_info<1>(env, info));
  VORNEK_TRY_VALUE(json, napi::from_napi<napi::JsonValue>(env, call->args[0]));
  // The JSON value is moved in, as nothing here needs it afterwards. JSON that converts but does
  // not describe a known kind fails at this step, with the codec's message.
  auto kind = telemetry::HistoryEventKind::deserialize(std::move(*json));
  if (!kind) return std::unexpected(history_codec_failure(kind.error().message()));
  return kind_instance(*call, std::move(*kind));
}

Result<napi_value> kind_name(napi_env env, const JsHistoryEventKind& self) {
  return napi::to_napi(env, self.kind.name());
}

// Encodes the stored event anew on each call, so the caller receives an object of its own and the
// instance stays unchanged.
Result<napi_value> kind_to_json(napi_env env, const JsHistoryEventKind& self) {
  return napi::to_napi(env, self.kind.to_json_value());
}

// Adapts a function taking the unwrapped instance into a Node-API callback; the `kind` getter and
// the `toJson` method both use it.
template <auto Read>
constexpr napi_callback kind_member = types::member_callback<JsHistoryEventKind, Read>;

// Each combination of kind and fields is a separate instantiation with its own address, so a
// callback needs no data pointer to know which event it makes.
template <class Kind, auto... Fields>
constexpr napi_callback factory = napi::js_callback<kind_factory<Kind, Fields...>>;

}  // namespace history_kind_js

// Kept apart from the members so that both history classes can be declared before either block is
// committed.
void declare_history_event_kind() {
  napi::declare_class(napi::class_id_of<JsHistoryEventKind>(), JsHistoryEventKind::kJsName);
}

void commit_history_event_kind_members() {
  using namespace history_kind_js;
  using namespace telemetry::history;
  using C = LlmCallCompleted;
  // The order of the field pointers is the order of the JavaScript arguments: stepFailed takes the
  // step name, the error, then the duration. Reordering pointers to fields of equal type still
  // compiles but silently changes what callers' arguments mean. Nothing is handed over until the
  // closing commit.
  napi::ClassBlock(napi::class_id_of<JsHistoryEventKind>(), JsHistoryEventKind::kJsName)
      .static_method(
          "eventReceived",
          factory<EventReceived, &EventReceived::event_type, &EventReceived::source_step>)
      .static_method("fromJson", napi::js_callback<kind_from_json>)
      .static_method("inputReceived", factory<InputReceived, &InputReceived::request_id>)
      .static_method("inputRequested",
                     factory<InputRequested, &InputRequested::request_id, &InputRequested::prompt>)
      .getter("kind", kind_member<kind_name>)
      .static_method("llmCallCompleted",
                     factory<C, &C::provider, &C::model, &C::prompt_tokens, &C::completion_tokens,
                             &C::total_tokens, &C::duration_ms>)
      .static_method("llmCallFailed",
                     factory<LlmCallFailed, &LlmCallFailed::provider, &LlmCallFailed::model,
                             &LlmCallFailed::error, &LlmCallFailed::duration_ms>)
      .static_method("llmCallStarted",
                     factory<LlmCallStarted, &LlmCallStarted::provider, &LlmCallStarted::model>)
      .static_method("stepCompleted",
                     factory<StepCompleted, &StepCompleted::step_name, &StepCompleted::duration_ms,
                             &StepCompleted::output_type>)
      .static_method(
          "stepDispatched",
          factory<StepDispatched, &StepDispatched::step_name, &StepDispatched::event_type>)
      .static_method(
          "stepFailed",
          factory<StepFailed, &StepFailed::step_name, &StepFailed::error, &StepFailed::duration_ms>)
      .method("toJson", kind_member<kind_to_json>)
      .static_method("workflowCompleted",
                     factory<WorkflowCompleted, &WorkflowCompleted::duration_ms>)
      .static_method("workflowFailed",
                     factory<WorkflowFailed, &WorkflowFailed::error, &WorkflowFailed::duration_ms>)
      .static_method("workflowPaused", napi::js_callback<workflow_paused>)
      .static_method("workflowResumed", factory<WorkflowResumed>)
      .static_method("workflowStarted", factory<WorkflowStarted, &WorkflowStarted::input>)
      .static_method("workflowTimedOut", factory<WorkflowTimedOut, &WorkflowTimedOut::elapsed_ms>)
      .commit();
}

// The object is built inside the callback because creating it needs an environment, which this
// function does not have.
void register_pause_reason() {
  napi::register_module_export(std::nullopt, "PauseReason", [](napi_env env) {
    return napi::enumeration_object<llm::PauseReason>(env);
  });
}

// Built from the telemetry layer's own list of names and not from a StringEnum table, so the
// exported keys follow that list.
void register_history_event_kind_tag() {
  napi::register_module_export(std::nullopt, "HistoryEventKindTag", [](napi_env env) {
    return napi::enumeration_object(env, telemetry::kHistoryEventKindNames);
  });
}

}  // namespace vornek::node::telemetry_area
