// Exports that read and write plain objects with the shared field, optional and enumeration
// conversions, and the usage, retry and remote-descriptor conversions of the types area.
#include <nlohmann/json.hpp>

#include "core/session_ref.hpp"
#include "core/workflow_error.hpp"
#include "napi/module_register.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"
#include "napi/values/string_enum.hpp"
#include "node/errors/workflow_error.hpp"
#include "node/types/remote_ref_descriptor.hpp"
#include "node/types/retry_config.hpp"
#include "node/types/usage.hpp"
#include "test_support.hpp"

namespace vornek::test {
// JavaScript sees these by name through the table below, so a new enumerator also needs an entry
// there.
enum class TestJoin { WaitAll, FirstCompletes };
}  // namespace vornek::test

// This must precede the first conversion of a TestJoin, since a specialisation declared after its
// template has been instantiated is ill-formed.
template <>
struct vornek::napi::StringEnum<vornek::test::TestJoin> {
  static constexpr std::string_view kName = "JsTestJoin";
  // The size is written out, so it has to grow together with the list: a third pair does not
  // compile while it says 2.
  static constexpr std::array<std::pair<std::string_view, test::TestJoin>, 2> kVariants{
      {{"WaitAll", test::TestJoin::WaitAll}, {"FirstCompletes", test::TestJoin::FirstCompletes}}};
};

namespace vornek::test {
namespace {

using napi::from_napi;
using napi::to_napi;

// An absent note stays nullopt, which js_read_record tells apart from a note that is present but
// empty.
struct TestTool {
  std::string name;
  std::optional<std::string> note;
};

// Stops at the first field that fails, so a tool with a bad name and a bad note reports the name.
Result<TestTool> read_tool(napi_env env, napi_value value) {
  napi::FieldReader read(env, value, "JsTestTool");
  auto name = read.required<std::string>("name");
  if (!name) return std::unexpected(std::move(name.error()));
  // Two layers: the Result fails when the field cannot be read, and the optional inside it is
  // empty when the field is absent.
  auto note = read.optional<std::string>("note");
  if (!note) return std::unexpected(std::move(note.error()));
  return TestTool{std::move(*name), std::move(*note)};
}

// One bad element fails the whole read and no partial list is returned. An empty array gives an
// empty list, which is not the same as having no tools field.
Result<std::vector<TestTool>> read_tools(napi_env env, napi_value value) {
  auto array = napi::Array::from_value(env, value);
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<TestTool> tools;
  for (std::uint32_t i = 0; i < array->length(); ++i) {
    auto element = array->get_element(i);
    if (!element) return std::unexpected(std::move(element.error()));
    auto tool = read_tool(env, *element);
    if (!tool) return std::unexpected(std::move(tool.error()));
    tools.push_back(std::move(*tool));
  }
  return tools;
}

// readRecord(value): reads a JsTestRecord {name: String, count?: u32, join?: JsTestJoin,
// data?: JSON, tools?: [JsTestTool {name, note?}]} and writes it back with its present keys.
Result<napi_value> js_read_record(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  // The fields are read and checked in a fixed order: name, count, join, data, tools. With several
  // bad fields the first of these is the one reported, and nothing is written until all have been
  // read.
  napi::FieldReader read(env, call->args[0], "JsTestRecord");
  auto name = read.required<std::string>("name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto count = read.optional<std::uint32_t>("count");
  if (!count) return std::unexpected(std::move(count.error()));
  auto join = read.optional<TestJoin>("join");
  if (!join) return std::unexpected(std::move(join.error()));
  auto data = read.optional<napi::JsonValue>("data");
  if (!data) return std::unexpected(std::move(data.error()));
  // The list is read by the function passed in, so each element goes through read_tool.
  auto tools = read.optional_with<std::vector<TestTool>>("tools", read_tools);
  if (!tools) return std::unexpected(std::move(tools.error()));
  // The single writes are not checked here; finish() gives the one Result for the whole object.
  napi::ResultObject out(env);
  out.required("name", std::move(*name));
  out.optional("count", *count);
  out.optional("join", *join);
  out.optional("data", std::move(*data));
  // Tools do not come back as objects but as one text each. An empty list is still written, and
  // only an absent one leaves the key out.
  if (*tools) {
    std::vector<std::string> names;
    // {name: "a", note: "b"} becomes "a:b" and {name: "a"} becomes "a". A note that is present but
    // empty still adds the colon, giving "a:".
    for (auto& tool : **tools) names.push_back(tool.name + (tool.note ? ":" + *tool.note : ""));
    out.optional("tools", std::optional(std::move(names)));
  }
  return out.finish();
}

// optionalNumber(value): an optional f64 argument handed back (none as null).
Result<napi_value> js_optional_number(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto value = from_napi<std::optional<double>>(env, call->args[0]);
  if (!value) return std::unexpected(std::move(value.error()));
  return to_napi(env, std::move(*value));
}

// joinStrategy(value): a JsTestJoin argument handed back.
Result<napi_value> js_join_strategy(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto value = from_napi<TestJoin>(env, call->args[0]);
  if (!value) return std::unexpected(std::move(value.error()));
  return to_napi(env, *value);
}

// Both retry exports write their policy here. A delay of 1500 is written as "1500": text keeps
// every digit, where a JavaScript number holds whole numbers exactly only up to 2^53.
Result<napi_value> retry_object(napi_env env, const llm::RetryConfig& config) {
  napi::ResultObject out(env);
  out.required("maxRetries", config.max_retries)
      .required("initialDelayMs", std::to_string(config.initial_delay_ms))
      .required("maxDelayMs", std::to_string(config.max_delay_ms))
      .required("honorRetryAfter", config.honor_retry_after)
      .required("jitter", config.jitter);
  return out.finish();
}

// stepRetry(value) / retryOrDefault(value): the retry policy read from `value` (delays as
// decimal text), null for none.
Result<napi_value> js_step_retry(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto config = node::types::read_step_retry_config(env, call->args[0]);
  if (!config) return std::unexpected(std::move(config.error()));
  // Having no policy is a valid outcome, not an error, and it must be tested before the second
  // dereference below.
  if (!*config) return napi::Object::get_null(env);
  return retry_object(env, **config);
}

// One unwrapping is enough here, against two in js_step_retry: this reader's result has no empty
// case, so the export never returns null.
Result<napi_value> js_retry_or_default(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto config = node::types::read_retry_config_or_default(env, call->args[0]);
  if (!config) return std::unexpected(std::move(config.error()));
  return retry_object(env, *config);
}

// Shared by both usage exports, so the same counts can be compared as a plain object and as an
// instance.
Result<llm::TokenUsage> usage_from_counts(napi_env env, napi_value value) {
  auto counts = from_napi<std::vector<std::uint32_t>>(env, value);
  if (!counts) return std::unexpected(std::move(counts.error()));
  // Makes the seven indexes below valid for a list of any length. [5, 2] becomes 5, 2, 0, 0, 0, 0,
  // 0, and counts after the seventh are dropped.
  counts->resize(7);
  auto& c = *counts;
  // The counts are matched by position, so their meaning follows the order in which TokenUsage
  // declares its members. Reordering those would shift the values without a compile error.
  return llm::TokenUsage{c[0], c[1], c[2], c[3], c[4], c[5], c[6]};
}

// usageObject(counts) / usageInstance(counts): seven counts as the plain usage object or as a
// TokenUsage instance made by native code.
Result<napi_value> js_usage_object(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto usage = usage_from_counts(env, call->args[0]);
  if (!usage) return std::unexpected(std::move(usage.error()));
  return node::types::token_usage_to_js_object(env, *usage);
}

// Differs from js_usage_object only in the last step, which makes a class instance in place of a
// plain object.
Result<napi_value> js_usage_instance(napi_env env, napi_callback_info info) {
  auto call = args<1>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto usage = usage_from_counts(env, call->args[0]);
  if (!usage) return std::unexpected(std::move(usage.error()));
  return node::types::token_usage_instance(env, *usage);
}

// remoteDescriptor(origin, tag, msText): the JavaScript form of a remote descriptor.
Result<napi_value> js_remote_descriptor(napi_env env, napi_callback_info info) {
  auto call = args<3>(env, info);
  if (!call) return std::unexpected(std::move(call.error()));
  auto origin = from_napi<std::string>(env, call->args[0]);
  if (!origin) return std::unexpected(std::move(origin.error()));
  auto tag = from_napi<std::string>(env, call->args[1]);
  if (!tag) return std::unexpected(std::move(tag.error()));
  auto ms = from_napi<std::string>(env, call->args[2]);
  if (!ms) return std::unexpected(std::move(ms.error()));
  // The time comes as text so that a 64-bit value can pass without rounding. It must start with a
  // decimal number that fits, because std::stoull throws when it finds no digits or the value is
  // too large.
  core::RemoteRefDescriptor descriptor{std::move(*origin), std::move(*tag), std::stoull(*ms)};
  return node::types::remote_ref_descriptor_to_js(env, descriptor);
}

// workflowError(): throws the binding error of an engine validation failure.
Result<napi_value> js_workflow_error(napi_env, napi_callback_info) {
  // No workflow is run. The error is built directly and returned as the failed Result, so the
  // export has no successful outcome and only the conversion to a binding error is exercised.
  return std::unexpected(node::errors::workflow_error_to_napi(
      core::WorkflowError::validation_failed("workflow must have at least one step")));
}

}  // namespace

// The names given here are the ones JavaScript calls, so renaming one breaks the tests that use it
// even though the code still compiles.
void register_record_exports() {
  using napi::js_callback;
  using napi::register_function_export;
  register_function_export("readRecord", js_callback<js_read_record>);
  register_function_export("optionalNumber", js_callback<js_optional_number>);
  register_function_export("joinStrategy", js_callback<js_join_strategy>);
  register_function_export("stepRetry", js_callback<js_step_retry>);
  register_function_export("retryOrDefault", js_callback<js_retry_or_default>);
  register_function_export("usageObject", js_callback<js_usage_object>);
  register_function_export("usageInstance", js_callback<js_usage_instance>);
  register_function_export("remoteDescriptor", js_callback<js_remote_descriptor>);
  register_function_export("workflowError", js_callback<js_workflow_error>);
}

}  // namespace vornek::test
