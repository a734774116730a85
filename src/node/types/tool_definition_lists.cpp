/*
 * Turns a JavaScript array of plain objects into native tool definitions. The two public readers
 * pass their record name to one shared loop, which reads each element through
 * `read_tool_definition`, so the rules for keys and failures live in one place. The `VORNEK_TRY`
 * macros return the error at the first failed step.
 */
#include "node/types/tool_definition_lists.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

#include "common/try.hpp"
#include "napi/values/fields.hpp"
#include "napi/values/json.hpp"
#include "napi/values/object.hpp"

namespace vornek::node::types {
namespace {

using napi::Result;

Result<llm::ToolDefinition> read_tool_definition(napi_env env, napi_value value,
                                                 std::string_view record_name) {
  napi::FieldReader read(env, value, record_name);
  llm::ToolDefinition definition;
  // Keys are read in this order, so an element lacking both `name` and `parameters` is reported
  // for `name`.
  VORNEK_TRY_ASSIGN(definition.name, read.required<std::string>("name"));
  VORNEK_TRY_ASSIGN(definition.description, read.required<std::string>("description"));
  VORNEK_TRY_VALUE(parameters, read.required<napi::JsonValue>("parameters"));
  definition.parameters = std::move(*parameters);
  return definition;
}

Result<std::vector<llm::ToolDefinition>> read_list(napi_env env, napi_value value,
                                                   std::string_view record_name) {
  VORNEK_TRY_VALUE(array, napi::Array::from_value(env, value));
  std::vector<llm::ToolDefinition> definitions;
  // The array's length is the caller's word: a sparse array may claim billions of elements it
  // does not hold, so room is reserved for a bounded number only.
  definitions.reserve(array->reserve_hint());
  for (std::uint32_t i = 0; i < array->length(); ++i) {
    // With a bad element at index 1 of three, index 2 is never read and the definition already
    // built from index 0 is dropped with the vector.
    VORNEK_TRY_VALUE(element, array->get_element(i));
    VORNEK_TRY_VALUE(definition, read_tool_definition(env, *element, record_name));
    definitions.push_back(std::move(*definition));
  }
  return definitions;
}

}  // namespace

Result<std::vector<llm::ToolDefinition>> read_tool_definition_list(napi_env env, napi_value value) {
  return read_list(env, value, "JsToolDefinition");
}

Result<std::vector<llm::ToolDefinition>> read_tool_def_list(napi_env env, napi_value value) {
  return read_list(env, value, "JsToolDef");
}

}  // namespace vornek::node::types
