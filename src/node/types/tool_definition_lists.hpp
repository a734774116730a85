#pragma once
// The arrays of tool definitions that JavaScript hands over as plain objects {name, description,
// parameters}: the completion options' `tools` and the provider defaults read them as
// JsToolDefinition, the agent runs as JsToolDef. Both readers follow the same rules and differ
// only in the record name their messages carry.

#include <vector>

#include "llm/content/tool_definition.hpp"
#include "napi/error.hpp"

namespace vornek::node::types {

//! Reads an array of JsToolDefinition objects, in array order. A value that is not an array
//! fails with "Failed to get Array length"; an element without `name`, `description` or
//! `parameters` with "Missing field `key`"; a bad value with its conversion error followed by
//! " on JsToolDefinition.<key>". `parameters` takes any JSON value, null included. The first
//! failure ends the read and nothing is kept.
napi::Result<std::vector<llm::ToolDefinition>> read_tool_definition_list(napi_env env,
                                                                         napi_value value);

//! The same for the agents' JsToolDef objects (" on JsToolDef.<key>").
napi::Result<std::vector<llm::ToolDefinition>> read_tool_def_list(napi_env env, napi_value value);

}  // namespace vornek::node::types
