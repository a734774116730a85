#include "node/agent/agent.hpp"

#include <nlohmann/json.hpp>

#include <optional>

#include "common/try.hpp"
#include "llm/finish_tools.hpp"
#include "napi/callback.hpp"
#include "napi/module_register.hpp"
#include "napi/values/json.hpp"
#include "napi/values/result_object.hpp"
#include "node/agent/agent_result.hpp"
#include "node/agent/agent_run.hpp"

namespace vornek::node::agent {

namespace {

constexpr const char* kFinishWorkflowToolName = "finish_workflow";

// The definition of the tool that a run offers by default to end itself, as a plain object
// {name, description, parameters}; arguments are ignored.
napi::Result<napi_value> js_finish_workflow_tool(napi_env env, napi_callback_info) {
  llm::ToolDefinition definition = llm::FinishWorkflowTool(kFinishWorkflowToolName).definition();
  napi::ResultObject out(env);
  out.required("name", std::move(definition.name))
      .required("description", std::move(definition.description))
      .required("parameters", std::move(definition.parameters.get()));
  return out.finish();
}

}  // namespace

void register_agent_exports() {
  declare_agent_result_class();
  napi::register_function_export("runAgent", napi::js_callback<js_run_agent>, "run_agent");
  commit_agent_result_members();
  // Two names, two function objects, one behaviour.
  napi::register_function_export("finishWorkflowTool", napi::js_callback<js_finish_workflow_tool>,
                                 "finish_workflow_tool");
  napi::register_function_export("finishWorkflowToolDef",
                                 napi::js_callback<js_finish_workflow_tool>,
                                 "finish_workflow_tool_def");
  napi::register_function_export("runAgentWithCallback",
                                 napi::js_callback<js_run_agent_with_callback>,
                                 "run_agent_with_callback");
  napi::register_module_export(std::nullopt, "FINISH_WORKFLOW_TOOL_NAME", [](napi_env env) {
    return napi::to_napi(env, std::string(kFinishWorkflowToolName));
  });
}

}  // namespace vornek::node::agent
