// Exports that reach the tool-definition list readers, the tool-result writer and the writer of
// emitted usage events before the classes and functions that use them exist.
#include <nlohmann/json.hpp>

#include "common/try.hpp"
#include "common/uuid.hpp"
#include "napi/module_register.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/optional.hpp"
#include "napi/values/result_object.hpp"
#include "node/types/enums.hpp"
#include "node/types/tool_definition_lists.hpp"
#include "node/types/tool_payload.hpp"
#include "node/types/usage_event.hpp"
#include "test_support.hpp"

namespace vornek::test {
namespace {

using napi::from_napi;

Result<napi_value> definitions_to_js(napi_env env,
                                     const std::vector<llm::ToolDefinition>& definitions) {
  VORNEK_TRY_VALUE(array, napi::Array::create(env, static_cast<std::uint32_t>(definitions.size())));
  for (std::uint32_t i = 0; i < definitions.size(); ++i) {
    napi::ResultObject out(env);
    out.required("name", definitions[i].name)
        .required("description", definitions[i].description)
        .required("parameters", definitions[i].parameters.get());
    VORNEK_TRY_VALUE(element, out.finish());
    VORNEK_TRY_VALUE(set, array->set_element(i, *element));
  }
  return array->value();
}

// readToolDefinitions(array) / readToolDefs(array): the records read, as {name, description,
// parameters}.
template <auto Read>
Result<napi_value> js_read_tool_list(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<1>(env, info));
  VORNEK_TRY_VALUE(definitions, Read(env, call->args[0]));
  return definitions_to_js(env, *definitions);
}

// toolOutput(output): null or undefined for a message without tool result; else {data,
// override?} with the override given as the JSON text of a native payload.
Result<napi_value> js_tool_output(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<1>(env, info));
  VORNEK_TRY_VALUE(none, napi::is_nullish(env, call->args[0]));
  if (*none) return node::types::tool_output_to_js(env, std::nullopt);
  napi::FieldReader read(env, call->args[0], "TestToolOutput");
  VORNEK_TRY_VALUE(data, read.required<napi::JsonValue>("data"));
  VORNEK_TRY_VALUE(override_text, read.optional<std::string>("override"));
  llm::ToolOutput output{.data = std::move(*data)};
  if (*override_text) {
    auto payload = llm::LlmPayload::deserialize(napi::JsonValue::parse(**override_text));
    if (!payload)
      return std::unexpected(napi::Error(napi::Status::InvalidArg, payload.error().message()));
    output.llm_override = std::move(*payload);
  }
  return node::types::tool_output_to_js(env, output);
}

// emittedUsageEvent(modality, modalityCustom?, costUsd?): the object a usage listener receives
// for an event with counts 1 to 8, 1.5 s of audio, 2.5 s of video, 42 ms and a fixed run id.
Result<napi_value> js_emitted_usage_event(napi_env env, napi_callback_info info) {
  VORNEK_TRY_VALUE(call, args<3>(env, info));
  VORNEK_TRY_VALUE(modality, from_napi<llm::Modality>(env, call->args[0]));
  VORNEK_TRY_VALUE(custom, from_napi<std::optional<std::string>>(env, call->args[1]));
  VORNEK_TRY_VALUE(cost, from_napi<std::optional<double>>(env, call->args[2]));
  auto run = common::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  llm::UsageEvent event{
      .provider = "openai",
      .model = "gpt-test",
      .modality = *modality,
      .modality_custom = *custom,
      .prompt_tokens = 1,
      .completion_tokens = 2,
      .total_tokens = 3,
      .reasoning_tokens = 4,
      .cached_input_tokens = 5,
      .audio_input_tokens = 6,
      .audio_output_tokens = 7,
      .image_count = 8,
      .audio_seconds = 1.5,
      .video_seconds = 2.5,
      .cost_usd = *cost,
      .latency_ms = 42,
      .run_id = *run,
  };
  return node::types::usage_event_to_js(env, node::types::JsUsageEvent::from_usage_event(event));
}

}  // namespace

void register_tool_value_exports() {
  using napi::js_callback;
  using napi::register_function_export;
  register_function_export("readToolDefinitions",
                           js_callback<js_read_tool_list<node::types::read_tool_definition_list>>);
  register_function_export("readToolDefs",
                           js_callback<js_read_tool_list<node::types::read_tool_def_list>>);
  register_function_export("toolOutput", js_callback<js_tool_output>);
  register_function_export("emittedUsageEvent", js_callback<js_emitted_usage_event>);
}

}  // namespace vornek::test
