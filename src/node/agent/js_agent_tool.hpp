#pragma once
// The tools of an agent run that JavaScript serves: one JsAgentTool per tool definition the run
// was given, all calling the run's one `toolHandler` as handler(name, arguments) on the
// JavaScript thread and awaiting the promise it returns.
//
// What the promise resolves with becomes the tool's output: an object holding "data" is the
// structured form {data, llmOverride?, llm_override?} (the override tells the model something
// else than the data); any other value is the data itself. Every failure (a throw, a rejection,
// a value that is no promise or no JSON, an invalid override) becomes the call's error, which
// the run shows the model; none ends the run.

#include <memory>
#include <string>
#include <vector>

#include "events/owned_json.hpp"
#include "llm/content/tool_definition.hpp"
#include "llm/content/tool_output.hpp"
#include "llm/tool.hpp"
#include "napi/threadsafe_function.hpp"

namespace vornek::node::agent {

//! One call of the handler: the tool's name and the model's arguments.
struct ToolHandlerCall {
  std::string name;
  events::OwnedJson arguments;
};

using ToolHandlerFunction = napi::ThreadsafeFunction<ToolHandlerCall>;

//! The weak threadsafe function of `handler`, shared by every tool of one run (JavaScript
//! thread).
napi::Result<std::shared_ptr<const ToolHandlerFunction>> create_tool_handler(napi_env env,
                                                                             napi_value handler);

//! One tool per definition, in order, all served by `handler`.
std::vector<llm::SharedTool> js_agent_tools(std::vector<llm::ToolDefinition> definitions,
                                            std::shared_ptr<const ToolHandlerFunction> handler);

}  // namespace vornek::node::agent
